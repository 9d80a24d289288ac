#include "process_handle_linux.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

// Called directly: the C library's declarations of these are not fit for C++ everywhere.
int openPidfd(pid_t process) {
    return static_cast<int>(::syscall(SYS_pidfd_open, process, 0));
}

bool killThroughPidfd(int pidfd) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
}

// A pidfd is readable once its process has ended.
bool processHasEnded(int pidfd) {
    pollfd descriptor{pidfd, POLLIN, 0};
    return ::poll(&descriptor, 1, 0) > 0;
}
