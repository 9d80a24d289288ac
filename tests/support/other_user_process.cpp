/*
 * Starts a child under another user's ids and tells success from failure through a close-on-exec
 * pipe: a byte means a step failed, end of file means the child has become sleep.
 */
#include "other_user_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

OtherUserProcess::OtherUserProcess(uid_t user) {
    // The pipe closes at exec: once the parent reads its end, the child is the new user.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2");
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork");
    }
    if (pid_ == 0) {
        ::close(ready[0]);
        const gid_t group = user;
        // The user id goes last, because a process that has given up root may no longer change its
        // groups.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
            ::setresuid(user, user, user) != 0) {
            const char failed = 1;
            [[maybe_unused]] const auto written = ::write(ready[1], &failed, 1);
            ::_exit(127);
        }
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        const char failed = 1;
        [[maybe_unused]] const auto written = ::write(ready[1], &failed, 1);
        ::_exit(127);
    }
    ::close(ready[1]);
    char failed = 0;
    ssize_t got;
    do {
        got = ::read(ready[0], &failed, 1);
    } while (got < 0 && errno == EINTR);
    ::close(ready[0]);
    // Zero is end of file after a successful exec; otherwise the constructor throws and no
    // destructor will run, so the child is reaped here.
    if (got != 0) {
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("the child could not become the other user");
    }
}

OtherUserProcess::~OtherUserProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}
