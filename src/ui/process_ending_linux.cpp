#include <unistd.h>

#include "process_ending.h"
#include "process_handle_linux.h"

bool endProcess(std::int32_t processId) {
    if (processId <= 0 || processId == ::getpid()) {
        return false;
    }
    // Through a pidfd, so the signal reaches the process that holds the id now and, once
    // it is open, no later one that is given the same number.
    const int pidfd = openPidfd(processId);
    if (pidfd < 0) {
        return false;
    }
    const bool sent = killThroughPidfd(pidfd);
    ::close(pidfd);
    return sent;
}
