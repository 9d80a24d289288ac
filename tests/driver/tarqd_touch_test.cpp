// An Allow touches the nodes its process was refused on, so that a media server that was
// refused looks at the camera again: with the real tarqd and its kernel guard on a cgroup of the
// test's own, fixture cameras whose nodes are real device nodes (with /dev/full's and
// /dev/zero's numbers, harmless to open), probes refused on them, and an inotify watch on the
// nodes such as a media server keeps.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filter_exchange.h"
#include "guard_test_support.h"
#include "node_touch.h"
#include "tarq_daemon.h"
#include "temporary_directory.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;
// The group the daemon under test serves ("users" on Debian).
constexpr gid_t kServedGroup = 100;

// An inotify watch on nodes, as a media server keeps one: what each node got so far.
class NodeEvents {
public:
    explicit NodeEvents(const std::vector<fs::path>& nodes)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const fs::path& node : nodes) {
            const int wd = ::inotify_add_watch(fd_, node.c_str(), IN_ALL_EVENTS | IN_DONT_FOLLOW);
            EXPECT_GE(wd, 0) << node << ": " << std::strerror(errno);
            nodes_[wd] = node;
        }
    }
    ~NodeEvents() { ::close(fd_); }
    NodeEvents(const NodeEvents&) = delete;
    NodeEvents& operator=(const NodeEvents&) = delete;

    // The events' masks each node got, those pending read without waiting.
    std::map<fs::path, std::uint32_t> seen() {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                seen_[nodes_[event->wd]] |= event->mask;
            }
        }
        return seen_;
    }
    // True once the node got an event of the mask.
    bool waitFor(const fs::path& node, std::uint32_t mask) {
        return ::waitFor([&] {
            if ((seen()[node] & mask) != 0) {
                return true;
            }
            pollfd ready{fd_, POLLIN, 0};
            ::poll(&ready, 1, 1000);
            return (seen()[node] & mask) != 0;
        });
    }

private:
    int fd_;
    std::map<int, fs::path> nodes_;
    std::map<fs::path, std::uint32_t> seen_;
};

// What a touch must leave as it was.
struct NodeLook {
    mode_t mode;
    uid_t owner;
    gid_t group;
    dev_t device;
    timespec modified;
    bool operator==(const NodeLook& other) const {
        return mode == other.mode && owner == other.owner && group == other.group &&
               device == other.device && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

NodeLook lookAt(const fs::path& node) {
    struct stat info {};
    EXPECT_EQ(::lstat(node.c_str(), &info), 0) << node;
    return {info.st_mode, info.st_uid, info.st_gid, info.st_rdev, info.st_mtim};
}

void PrintTo(const NodeLook& look, std::ostream* out) {
    *out << std::oct << look.mode << std::dec << " " << look.owner << ":" << look.group << " "
         << ::major(look.device) << ":" << ::minor(look.device) << " modified "
         << look.modified.tv_sec << "." << look.modified.tv_nsec;
}

struct TouchCase {
    const char* name;
    // Probe commands, each followed by a node's entry name: all refused.
    std::vector<std::pair<const char*, const char*>> refusals;
    FilterCommand verdict;
    std::vector<const char*> touched;
};

void PrintTo(const TouchCase& c, std::ostream* out) {
    *out << c.name;
}

class TarqdTouchTest : public ::testing::TestWithParam<TouchCase> {
protected:
    void SetUp() override {
        if (!cgroup.made()) {
            GTEST_SKIP() << "no test cgroup: needs root and a cgroup v2 hierarchy";
        }
        // The probe runs as another user and reaches the nodes and its copy through it.
        fs::permissions(directory.path(), fs::perms(0755));
        for (const auto& [entry, number] :
             {std::pair("video0", DeviceNumber{1, 7}), std::pair("video1", DeviceNumber{1, 5})}) {
            nodes[entry] = cameras.add(entry, number);
            cameras.setList(entry, "UpperFilters", multiString({"tarq"}));
            // As udev leaves a camera's node: the user's own, with a mode of its own, which a
            // touch must keep.
            if (::chown(nodes[entry].c_str(), kNobody, kServedGroup) != 0 ||
                ::chmod(nodes[entry].c_str(), 0660) != 0) {
                GTEST_SKIP() << "no device node in " << directory.path() << " (not root)";
            }
        }
        const int fd = ::open(nodes["video0"].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            GTEST_SKIP() << "no device node to open in " << directory.path()
                         << " (mounted nodev?): " << std::strerror(errno);
        }
        ::close(fd);
        if (!daemon.start()) {
            if (daemon.exitCode() == kExitGuardUnavailable) {
                GTEST_SKIP() << "the kernel refuses the guard:\n" << daemon.log();
            }
            FAIL() << "tarqd did not start (" << daemon.exitCode() << "):\n" << daemon.log();
        }
    }

    // The process's entry gets the verdict; false when it is not listed or tarqd refused.
    bool decide(pid_t process, FilterCommand verdict) {
        PacketBuffer buffer{};
        if (!exchangePacket(*gui, buffer, CountEntries, 0, 0)) {
            return false;
        }
        const std::uint32_t count = buffer.packet.result;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (exchangePacket(*gui, buffer, ReadEntry, 0, i) &&
                static_cast<pid_t>(buffer.packet.result) == process) {
                return exchangeWithDriver(*gui, buffer, verdict, process, i) ==
                       ExchangeOutcome::Done;
            }
        }
        return false;
    }

    std::string socketPath() const { return (directory / "control").string(); }

    TemporaryDirectory directory;
    TestCgroup cgroup;
    FixtureCameras cameras{directory / "fixture"};
    std::map<std::string, fs::path> nodes;
    TarqdProcess daemon{
        socketPath(),
        {"--sys-root", cameras.sysRoot().string(), "--filter-lists", cameras.listRoot().string(),
         "--cgroup", cgroup.path().string(), "--allow-group", "users", "--dev",
         (directory / "fixture" / "dev").string(), "--history",
         (directory / "history.db").string()},
        directory / "tarqd.log"};
    std::unique_ptr<ControlDevice> gui = makeControlDevice(socketPath());
};

TEST_P(TarqdTouchTest, AllowTouchesTheNodesItsProcessWasRefusedOnAndNothingElse) {
    const TouchCase& c = GetParam();
    // A user's media server, which checks each camera as it enumerates them.
    Probe enumerator(cgroup, {.program = directory / "bin" / "enumerator", .user = kNobody});
    for (const auto& [command, entry] : c.refusals) {
        ASSERT_EQ(enumerator.ask(std::string(command) + " " + nodes[entry].string()), "EPERM");
    }
    const NodeLook before[] = {lookAt(nodes["video0"]), lookAt(nodes["video1"])};
    NodeEvents events({nodes["video0"], nodes["video1"]});

    ASSERT_TRUE(decide(enumerator.pid(), c.verdict)) << daemon.log();
    for (const char* entry : c.touched) {
        EXPECT_TRUE(events.waitFor(nodes[entry], IN_ATTRIB)) << entry << "\n" << daemon.log();
        // What the media server does on that event now succeeds.
        EXPECT_EQ(enumerator.ask("access " + nodes[entry].string()), "ok");
    }
    // tarqd touches in the turn of its loop that put the verdict in force: by its answer to
    // a later request, every touch of the verdict is done.
    PacketBuffer buffer{};
    ASSERT_TRUE(exchangePacket(*gui, buffer, CountEntries, 0, 0));
    std::map<fs::path, std::uint32_t> expected;
    for (const char* entry : c.touched) {
        expected[nodes[entry]] = IN_ATTRIB;  // and no open: tarqd opens no camera
    }
    EXPECT_EQ(events.seen(), expected);
    EXPECT_EQ(lookAt(nodes["video0"]), before[0]);
    EXPECT_EQ(lookAt(nodes["video1"]), before[1]);
}

const TouchCase kTouchCases[] = {
    // tarqd knows the node of the one request: the other camera is left alone.
    {"AllowAfterOneRefusal", {{"access", "video0"}}, Allow, {"video0"}},
    {"AllowAfterRefusalsOnEachCamera",
     {{"access", "video0"}, {"open", "video1"}},
     Allow,
     {"video0", "video1"}},
    {"Block", {{"access", "video0"}}, Block, {}},
    {"Pause", {{"open", "video0"}, {"open", "video1"}}, Pause, {}},
};

INSTANTIATE_TEST_SUITE_P(Verdicts, TarqdTouchTest, ::testing::ValuesIn(kTouchCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The touch itself, on nodes of a folder of the test's own.
class NodeTouchTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::mknod(camera.c_str(), S_IFCHR | 0640, ::makedev(1, 7)) != 0 ||
            ::mknod(otherDevice.c_str(), S_IFCHR | 0640, ::makedev(1, 5)) != 0) {
            GTEST_SKIP() << "no device node can be made (not root): " << std::strerror(errno);
        }
        fs::create_symlink(camera, link);
        std::ofstream(file) << "not a node";
    }

    TemporaryDirectory directory;
    fs::path camera = directory / "video0";
    fs::path otherDevice = directory / "video1";
    fs::path link = directory / "video2";
    fs::path file = directory / "video3";
};

TEST_F(NodeTouchTest, TouchesTheGuardedDevicesNodeOnlyAndNeverThroughASymlink) {
    struct Case {
        fs::path path;
        NodeTouch outcome;
    };
    const Case cases[] = {
        {camera, NodeTouch::Touched},
        {link, NodeTouch::Failed},
        {otherDevice, NodeTouch::Failed},
        {file, NodeTouch::Failed},
        {directory / "gone", NodeTouch::NoNode},
    };
    for (const Case& c : cases) {
        NodeEvents events({camera, otherDevice, link, file});
        const NodeLook before = lookAt(camera);
        std::string problem;
        EXPECT_EQ(touchDeviceNode(c.path.string(), {1, 7}, problem), c.outcome) << c.path;
        EXPECT_EQ(problem.empty(), c.outcome != NodeTouch::Failed) << c.path << ": " << problem;
        std::map<fs::path, std::uint32_t> expected;
        if (c.outcome == NodeTouch::Touched) {
            expected[camera] = IN_ATTRIB;
        }
        EXPECT_EQ(events.seen(), expected) << c.path;
        EXPECT_EQ(lookAt(camera), before) << c.path;
    }
}

// Touches asked for within the spacing are coalesced into one at its end; a failure is told
// once, and again only after a touch succeeded.
TEST_F(NodeTouchTest, TouchesEachNodeAtMostOnceInItsSpacingAndTellsAFailureOnce) {
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(::inotify_add_watch(watch, camera.c_str(), IN_ATTRIB), 0);
    const auto touchesSeen = [&] {
        alignas(inotify_event) char buffer[4096];
        std::size_t count = 0;
        for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n; ++count) {
                at += static_cast<ssize_t>(sizeof(inotify_event) +
                                           reinterpret_cast<inotify_event*>(buffer + at)->len);
            }
        }
        return count;
    };
    using std::chrono::milliseconds;
    const auto start = NodeTouches::Clock::now();
    NodeTouches touches;

    struct Step {
        milliseconds at;
        const fs::path* path;  // the node asked for under the camera's number; none: no ask
        std::size_t touches;   // seen on the camera at that moment
        std::size_t logLines;
        std::optional<milliseconds> due = std::nullopt;  // of the touch that waits
    };
    const Step steps[] = {
        {milliseconds(0), &camera, 1, 0},                        // at once
        {milliseconds(100), &camera, 0, 0, milliseconds(1000)},  // within the spacing: waits
        {milliseconds(500), &camera, 0, 0, milliseconds(1000)},  // one with the one before
        {milliseconds(1000), nullptr, 1, 0},                     // the spacing's end
        {milliseconds(5000), nullptr, 0, 0},                     // nothing asked since
        {milliseconds(6000), &otherDevice, 0, 1},
        {milliseconds(8000), &otherDevice, 0, 0},  // told already
        {milliseconds(10000), &camera, 1, 0},
        {milliseconds(12000), &otherDevice, 0, 1},  // told again after a touch succeeded
    };
    for (const Step& step : steps) {
        if (step.path != nullptr) {
            touches.ask({{{1, 7}, step.path->string()}});
        }
        EXPECT_EQ(touches.touchDue(start + step.at).size(), step.logLines) << step.at.count();
        EXPECT_EQ(touchesSeen(), step.touches) << step.at.count();
        EXPECT_EQ(touches.nextDue(), step.due ? std::optional(start + *step.due) : std::nullopt)
            << step.at.count();
    }
    touches.ask({{{1, 7}, camera.string()}});
    EXPECT_EQ(touches.nextDue(), start + milliseconds(13000));
    // A device no longer guarded is not touched.
    touches.keepOnly({{1, 5}});
    EXPECT_EQ(touches.nextDue(), std::nullopt);
    ::close(watch);
}

}  // namespace
