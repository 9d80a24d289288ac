#pragma once

#include <sys/types.h>

// A real child process that runs as another user (real, effective and saved ids, and the
// group the same number), sleeping until it is ended. Needs root. Killed and reaped at
// destruction.
class OtherUserProcess {
public:
    // Returns once the child runs /bin/sleep as that user.
    explicit OtherUserProcess(uid_t user = 65534);
    ~OtherUserProcess();
    OtherUserProcess(const OtherUserProcess&) = delete;
    OtherUserProcess& operator=(const OtherUserProcess&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};
