/*
 * Checks that the cgroup2 root is found in mountinfo text, and that it can be opened where no such
 * mount exists. The first test reads prepared text. The second needs root: a forked child hides
 * the machine's cgroup2 mounts from itself, opens the root and checks what is left. The child
 * reports by exit code, since a gtest failure recorded in it would not reach the parent.
 */
#include "cgroup_root.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::string mountinfo() {
    std::ifstream in("/proc/self/mountinfo");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct MountCase {
    const char* name;
    const char* mountinfo;
    std::optional<std::string> found;
};

// In mountinfo the fourth field is the mounted subtree and the fifth the mount point. With
// /system.slice as the fourth, the usual place is passed over, and \040 in the other mount's path
// is read as a space.
const MountCase kMountCases[] = {
    {"pure v2",
     "25 1 0:22 / / rw - ext4 /dev/vda rw\n"
     "30 25 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n",
     "/sys/fs/cgroup"},
    {"hybrid",
     "31 25 0:27 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
     "32 31 0:28 / /sys/fs/cgroup/unified rw shared:5 - cgroup2 cgroup2 rw\n"
     "33 31 0:29 / /sys/fs/cgroup/devices rw shared:6 - cgroup cgroup rw,devices\n",
     "/sys/fs/cgroup/unified"},
    {"the usual place wins",
     "32 25 0:28 / /mnt/cg rw - cgroup2 cgroup2 rw\n"
     "33 25 0:28 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
     "/sys/fs/cgroup"},
    {"a subtree is no root",
     "32 25 0:28 /system.slice /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
     "33 25 0:28 / /mnt/cgroup\\040v2 rw - cgroup2 cgroup2 rw\n",
     "/mnt/cgroup v2"},
    {"none", "25 1 0:22 / / rw - ext4 /dev/vda rw\n", std::nullopt},
};

TEST(FindCgroup2Mount, FindsTheWholeHierarchy) {
    for (const MountCase& c : kMountCases) {
        EXPECT_EQ(findCgroup2Mount(c.mountinfo), c.found) << c.name;
    }
}

// In a mount namespace of its own with every cgroup2 mount taken away, so that the machine
// sees nothing of it: the root is still found, and no mount or folder is left behind.
TEST(OpenCgroup2Root, MountsTheHierarchyWhenNothingHasAndLeavesNothingBehind) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting needs root";
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The order matters: a new namespace first, then private propagation so the unmounts below
        // stay inside it, then an empty /run for the check at the end.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0) {
            ::_exit(10);
        }
        // There may be several cgroup2 mounts; each round reads the text again and detaches the
        // one found.
        while (const auto mounted = findCgroup2Mount(mountinfo())) {
            if (::umount2(mounted->c_str(), MNT_DETACH) != 0) {
                ::_exit(11);
            }
        }
        std::string error;
        const int fd = openCgroup2Root(error);
        struct statfs info {};
        if (fd < 0 || ::fstatfs(fd, &info) != 0 || info.f_type != CGROUP2_SUPER_MAGIC) {
            ::_exit(12);
        }
        const bool cleanedUp = !findCgroup2Mount(mountinfo()) && std::filesystem::is_empty("/run");
        ::_exit(cleanedUp ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no namespace, 11: cannot unmount, "
                                         "12: no cgroup2 root, 13: left something behind";
}

}  // namespace
