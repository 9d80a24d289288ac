/*
 * Takes one child process from running through killed to reaped, and checks at each stage what the
 * pidfd functions report about it.
 */
#include "process_handle_linux.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "child_process.h"
#include "temporary_directory.h"

namespace {

TEST(ProcessHandle, EndsTheProcessItWasOpenedOnAndSeesItEnd) {
    TemporaryDirectory directory;
    ChildProcess child(directory / "camtool");
    const int pidfd = openPidfd(child.pid());
    ASSERT_GE(pidfd, 0) << std::strerror(errno);
    EXPECT_FALSE(processHasEnded(pidfd));

    EXPECT_TRUE(killThroughPidfd(pidfd));
    pollfd ended{pidfd, POLLIN, 0};
    // The pidfd turns readable once the process ends, even before it is reaped; the wait lasts ten
    // seconds at most.
    EXPECT_EQ(::poll(&ended, 1, 10000), 1);
    EXPECT_TRUE(processHasEnded(pidfd));

    // Reaped, the process is gone: nothing more reaches it, and its id opens nothing.
    child.end();
    EXPECT_FALSE(killThroughPidfd(pidfd));
    ::close(pidfd);
    EXPECT_EQ(openPidfd(child.pid()), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
