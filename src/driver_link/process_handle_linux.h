#pragma once

// A handle on one process, as Linux gives it: a pidfd. What is done through it reaches the
// process it was opened on and never a later one given the same id. Close it with close().

#include <sys/types.h>

// A pidfd for the process, or -1 with errno set (ESRCH when there is no such process).
int openPidfd(pid_t process);

// Sends SIGKILL through the pidfd; true when it was sent.
bool killThroughPidfd(int pidfd);

// True once the pidfd's process has ended; never waits.
bool processHasEnded(int pidfd);
