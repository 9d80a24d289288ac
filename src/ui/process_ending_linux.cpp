#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "process_ending.h"

bool endProcess(std::int32_t processId) {
    if (processId <= 0 || processId == ::getpid()) {
        return false;
    }
    // Through a pidfd, so the signal reaches the process that holds the id now and, once
    // it is open, no later one that is given the same number.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, processId, 0));
    if (pidfd < 0) {
        return false;
    }
    const bool sent = ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
    ::close(pidfd);
    return sent;
}
