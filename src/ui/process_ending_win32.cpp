#include <windows.h>

#include "process_ending.h"

bool endProcess(std::int32_t processId) {
    if (processId <= 0 || static_cast<DWORD>(processId) == ::GetCurrentProcessId()) {
        return false;
    }
    // The handle pins the process object: the call reaches the process that holds the id
    // now, never a later one given the same number.
    const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(processId));
    if (process == nullptr) {
        return false;
    }
    const bool ended = ::TerminateProcess(process, 0) != FALSE;
    ::CloseHandle(process);
    return ended;
}
