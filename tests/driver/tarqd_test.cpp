// The real tarqd with its real kernel guard, attached to a cgroup of the test's own, fixture
// cameras whose nodes are real device nodes (with /dev/full's and /dev/zero's numbers, harmless
// to open), probes in that cgroup opening them, and the real protocol client as the GUI side.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "filter_exchange.h"
#include "guard_test_support.h"
#include "tarq_daemon.h"
#include "temporary_directory.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;
// The group the daemon under test serves ("users" on Debian), and one it does not ("video").
constexpr gid_t kServedGroup = 100;
constexpr gid_t kOtherGroup = 44;

struct ListEntry {
    std::int32_t processId;
    std::uint32_t requestCount;
    std::string program = {};  // as the driver names it; empty: not compared
    bool operator==(const ListEntry& other) const {
        return processId == other.processId && requestCount == other.requestCount &&
               (program.empty() || other.program.empty() || program == other.program);
    }
};

void PrintTo(const ListEntry& entry, std::ostream* out) {
    *out << "{" << entry.processId << ", " << entry.requestCount << ", " << entry.program << "}";
}

// The GUI side: one owner's connection, as camwarden keeps it.
struct Client {
    explicit Client(const std::string& path) : device(makeControlDevice(path)) {}
    bool exchange(FilterCommand command, std::int32_t processId = 0, std::uint32_t index = 0) {
        return exchangePacket(*device, buffer, command, processId, index);
    }
    // The answer's status; 0 when none came.
    std::uint32_t verdict(FilterCommand command, std::int32_t processId, std::uint32_t index) {
        const ExchangeOutcome outcome =
            exchangeWithDriver(*device, buffer, command, processId, index);
        return outcome == ExchangeOutcome::Done || outcome == ExchangeOutcome::Refused
                   ? buffer.packet.status
                   : 0;
    }
    std::vector<ListEntry> list() {
        std::vector<ListEntry> entries;
        if (!exchange(CountEntries)) {
            ADD_FAILURE() << "CountEntries failed";
            return entries;
        }
        const std::uint32_t count = buffer.packet.result;
        for (std::uint32_t i = 0; i < count && exchange(ReadEntry, 0, i); ++i) {
            entries.push_back({static_cast<std::int32_t>(buffer.packet.result),
                               buffer.packet.requestCount, answerProgramPath(buffer)});
        }
        return entries;
    }
    std::unique_ptr<ControlDevice> device;
    PacketBuffer buffer{};
};

struct Event {
    std::uint32_t kind;
    std::uint32_t value;
    std::uint32_t otherValue;
    bool operator==(const Event&) const = default;
};

void PrintTo(const Event& event, std::ostream* out) {
    *out << "{" << event.kind << ", " << event.value << ", " << event.otherValue << "}";
}

// A client's event connection: subscribed at once, then read message by message.
class EventConnection {
public:
    explicit EventConnection(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "cannot connect: " << std::strerror(errno);
        }
        send(Subscribe);
        const std::optional<Event> answer = next();
        EXPECT_TRUE(answer && answer->kind == 0) << "no answer to Subscribe";
    }
    ~EventConnection() { ::close(fd_); }
    EventConnection(const EventConnection&) = delete;
    EventConnection& operator=(const EventConnection&) = delete;

    void send(FilterCommand command) {
        std::byte request[kRequestSize]{};
        writeWord(request, 0, command);
        EXPECT_EQ(::send(fd_, request, sizeof request, MSG_NOSIGNAL),
                  static_cast<ssize_t>(kRequestSize));
    }
    // The next message's processId (an event's kind), result and requestCount; status is
    // kept in lastStatus. None when nothing came within the bound.
    std::optional<Event> next(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        pollfd ready{fd_, POLLIN, 0};
        std::byte message[kAnswerLimit]{};
        if (::poll(&ready, 1, static_cast<int>(bound.count())) != 1 ||
            ::recv(fd_, message, sizeof message, MSG_DONTWAIT) <
                static_cast<ssize_t>(kAnswerSize)) {
            return std::nullopt;
        }
        lastStatus = readWord(message, 5);
        return Event{readWord(message, 1), readWord(message, 3), readWord(message, 4)};
    }
    // Reads until an event of that kind comes; none when none came within the bound.
    std::optional<Event> nextOf(EventKind kind) {
        for (std::optional<Event> event; (event = next());) {
            if (event->kind == kind) {
                return event;
            }
        }
        return std::nullopt;
    }
    // tarqd dropped the connection (what it sent before may still wait to be read).
    bool hungUp() const {
        pollfd state{fd_, 0, 0};
        return ::poll(&state, 1, 0) == 1 && (state.revents & POLLHUP) != 0;
    }
    std::uint32_t lastStatus = 0;

private:
    int fd_ = -1;
};

class TarqdTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cgroup.made()) {
            GTEST_SKIP() << "no test cgroup: needs root and a cgroup v2 hierarchy";
        }
        // Probes running as another user reach the socket and their copies through it.
        fs::permissions(directory.path(), fs::perms(0755));
        guardedNode = cameras.add("video0", {1, 7});
        plainNode = cameras.add("video1", {1, 5});
        cameras.setList("video0", "UpperFilters", multiString({"tarq"}));
        cameras.setList("video1", "UpperFilters", multiString({"kstream"}));
        const int fd = ::open(guardedNode.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            GTEST_SKIP() << "no device node to open in " << directory.path()
                         << " (not root, or mounted nodev): " << std::strerror(errno);
        }
        ::close(fd);
        startDaemon();
    }

    void startDaemon() {
        if (daemon.start()) {
            return;
        }
        if (daemon.exitCode() == kExitGuardUnavailable) {
            GTEST_SKIP() << "the kernel refuses the guard:\n" << daemon.log();
        }
        FAIL() << "tarqd did not start (" << daemon.exitCode() << "):\n" << daemon.log();
    }

    std::string openGuarded(Probe& probe) { return probe.ask("open " + guardedNode.string()); }

    std::string socketPath() const { return (directory / "control").string(); }

    TemporaryDirectory directory;
    TestCgroup cgroup;
    FixtureCameras cameras{directory / "fixture"};
    fs::path guardedNode;
    fs::path plainNode;
    TarqdProcess daemon{
        socketPath(),
        {"--sys-root", cameras.sysRoot().string(), "--filter-lists", cameras.listRoot().string(),
         "--cgroup", cgroup.path().string(), "--allow-group", "users"},
        directory / "tarqd.log"};
    Client gui{socketPath()};
};

TEST_F(TarqdTest, UnknownProcessIsRefusedListedAndThenFollowsItsVerdicts) {
    Probe probe(cgroup);
    EXPECT_EQ(openGuarded(probe), "EPERM");
    EXPECT_EQ(gui.list(), (std::vector<ListEntry>{{probe.pid(), 1}}));

    struct Step {
        FilterCommand verdict;
        const char* open;
    };
    const Step steps[] = {{Allow, "ok"}, {Pause, "EPERM"}, {Allow, "ok"}, {Block, "EPERM"}};
    for (const Step& step : steps) {
        ASSERT_TRUE(gui.exchange(step.verdict, probe.pid(), 0)) << step.verdict;
        EXPECT_EQ(openGuarded(probe), step.open) << "after " << step.verdict;
    }
    // A blocked process that holds no camera keeps running; every open was counted.
    EXPECT_FALSE(probe.hasEnded());
    EXPECT_EQ(gui.list(), (std::vector<ListEntry>{{probe.pid(), 5}}));
    // Another device is not the guard's business and is not counted.
    EXPECT_EQ(probe.ask("open " + plainNode.string()), "ok");
    EXPECT_EQ(gui.list(), (std::vector<ListEntry>{{probe.pid(), 5}}));
}

class TarqdHolderTest : public TarqdTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TarqdHolderTest, BlockEndsAProcessThatHoldsTheCameraOpen) {
    Probe holder(cgroup);
    EXPECT_EQ(openGuarded(holder), "EPERM");
    ASSERT_TRUE(gui.exchange(Allow, holder.pid()));
    ASSERT_EQ(holder.ask(std::string(GetParam()) + " " + guardedNode.string()), "ok");

    ASSERT_TRUE(gui.exchange(Block, holder.pid()));
    EXPECT_TRUE(waitFor([&] { return holder.hasEnded(); }));
    // Its entry keeps its place.
    EXPECT_EQ(gui.list(), (std::vector<ListEntry>{{holder.pid(), 2}}));
}

// A thread with a descriptor table of its own holds what the process's table does not show.
INSTANTIATE_TEST_SUITE_P(Holders, TarqdHolderTest, ::testing::Values("hold", "hold-in-thread"),
                         [](const auto& info) {
                             return std::string(info.param) == "hold" ? "Process"
                                                                      : "OwnTableThread";
                         });

// A holder of the blocked program's camera, driven as a probe: the listed process holds the
// node once it is allowed.
class Holder {
public:
    Holder(const TestCgroup& cgroup, const fs::path& program, Client& gui, const fs::path& node,
           uid_t user = 0)
        : probe_(cgroup, {.program = copied(program), .user = user}) {
        EXPECT_EQ(probe_.ask("hold " + node.string()), "EPERM");
        std::uint32_t index = 0;
        for (const ListEntry& entry : gui.list()) {
            if (entry.processId == probe_.pid()) {
                break;
            }
            ++index;
        }
        EXPECT_EQ(gui.verdict(Allow, probe_.pid(), index), kStatusDone);
        index_ = index;
        EXPECT_EQ(probe_.ask("hold " + node.string()), "ok");
    }
    Probe& probe() { return probe_; }
    std::uint32_t index() const { return index_; }

private:
    static const fs::path& copied(const fs::path& program) {
        if (!fs::exists(program)) {
            fs::create_directories(program.parent_path());
            fs::copy_file(HOLDER_PROBE_PATH, program);
        }
        return program;
    }
    Probe probe_;
    std::uint32_t index_ = 0;
};

bool processHasEnded(pid_t process) {
    std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Gone, or a zombie left for its parent to reap.
    const std::size_t state = text.rfind(')');
    return text.empty() || (state != std::string::npos && text.compare(state + 2, 1, "Z") == 0);
}

// Block ends the blocked program's holders: the process, a child it forked that kept the node,
// and another process of the program; a holder of another program lives.
TEST_F(TarqdTest, BlockEndsTheBlockedProgramsHoldersAndNoOneElse) {
    Holder blocked(cgroup, directory / "bin" / "blocked", gui, guardedNode);
    const pid_t child = std::stoi(blocked.probe().ask("fork keep"));
    Holder sameProgram(cgroup, directory / "bin" / "blocked", gui, guardedNode);
    Holder otherProgram(cgroup, directory / "bin" / "other", gui, guardedNode);

    ASSERT_EQ(gui.verdict(Block, blocked.probe().pid(), blocked.index()), kStatusDone);
    EXPECT_TRUE(waitFor([&] {
        return blocked.probe().hasEnded() && processHasEnded(child) &&
               sameProgram.probe().hasEnded();
    })) << daemon.log();
    EXPECT_FALSE(otherProgram.probe().hasEnded());
    EXPECT_EQ(otherProgram.probe().ask("hold " + guardedNode.string()), "ok");
}

// Nobody's Block reaches another user's processes: a process of the same program that another
// user runs, holding the camera, lives.
TEST_F(TarqdTest, BlockLeavesAnotherUsersHolderOfTheProgramAlone) {
    Holder blocked(cgroup, directory / "bin" / "shared", gui, guardedNode);
    Holder othersUser(cgroup, directory / "bin" / "shared", gui, guardedNode, kNobody);

    ASSERT_EQ(gui.verdict(Block, blocked.probe().pid(), blocked.index()), kStatusDone);
    EXPECT_TRUE(waitFor([&] { return blocked.probe().hasEnded(); })) << daemon.log();
    EXPECT_FALSE(othersUser.probe().hasEnded());
    EXPECT_EQ(othersUser.probe().ask("hold " + guardedNode.string()), "ok");
}

// A Block of a process with many threads and descriptors is carried out off the daemon's loop:
// meanwhile clients are answered and a camera that appears is guarded.
TEST_F(TarqdTest, NothingWaitsBehindTheBlockOfABigProcess) {
    Holder big(cgroup, directory / "bin" / "big", gui, guardedNode);
    ASSERT_EQ(big.probe().ask("fill 19000 " + plainNode.string()), "ok");
    ASSERT_EQ(big.probe().ask("threads 100"), "ok");
    ASSERT_EQ(big.probe().ask("hold " + guardedNode.string()), "ok");

    ASSERT_EQ(gui.verdict(Block, big.probe().pid(), big.index()), kStatusDone);
    Client other(socketPath());
    EXPECT_TRUE(other.exchange(CountEntries));
    const fs::path later = cameras.add("video2", {1, 8});
    cameras.setList("video2", "UpperFilters", multiString({"tarq"}));
    Probe newcomer(cgroup);
    EXPECT_TRUE(waitFor([&] { return newcomer.ask("open " + later.string()) == "EPERM"; }));
    EXPECT_TRUE(waitFor([&] { return big.probe().hasEnded(); })) << daemon.log();
}

class TarqdReusedIdTest : public TarqdTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TarqdReusedIdTest, ProcessGivenAnEndedProcesssIdIsANewRequest) {
    const bool daemonStalled = GetParam();
    pid_t reusedId = 0;
    {
        Probe first(cgroup);
        reusedId = first.pid();
        EXPECT_EQ(openGuarded(first), "EPERM");
        ASSERT_TRUE(gui.exchange(Allow, reusedId, 0));
        EXPECT_EQ(openGuarded(first), "ok");
        if (daemonStalled) {
            // The daemon learns of the end only after the newcomer has tried: the kernel
            // alone must tell the two apart.
            ASSERT_EQ(::kill(daemon.pid(), SIGSTOP), 0);
        }
    }
    Probe second(cgroup, {.program = {}, .user = 0, .processId = reusedId});
    ASSERT_EQ(second.pid(), reusedId);
    EXPECT_EQ(openGuarded(second), "EPERM");
    EXPECT_EQ(openGuarded(second), "EPERM");
    if (daemonStalled) {
        ASSERT_EQ(::kill(daemon.pid(), SIGCONT), 0);
    }
    EXPECT_EQ(gui.list(), (std::vector<ListEntry>{{reusedId, 2}, {reusedId, 2}}));
    // A verdict for the ended process's entry gives the newcomer nothing.
    EXPECT_EQ(gui.verdict(Allow, reusedId, 0), kStatusRefused);
    EXPECT_EQ(openGuarded(second), "EPERM");
    ASSERT_TRUE(gui.exchange(Allow, reusedId, 1));
    ASSERT_EQ(second.ask("hold " + guardedNode.string()), "ok");
    // Nor does a Block meant for it end the newcomer that holds the camera now.
    EXPECT_EQ(gui.verdict(Block, reusedId, 0), kStatusRefused);
    EXPECT_EQ(openGuarded(second), "ok");
    EXPECT_FALSE(second.hasEnded());
}

// The id is taken before the user answered about the ended process: nobody gets the answer.
TEST_F(TarqdTest, VerdictForAnEndedProcessDoesNotReachTheNewcomerWithItsId) {
    pid_t reusedId = 0;
    {
        Probe first(cgroup);
        reusedId = first.pid();
        EXPECT_EQ(openGuarded(first), "EPERM");
        ASSERT_EQ(gui.list(), (std::vector<ListEntry>{{reusedId, 1}}));
    }
    Probe second(cgroup, {.program = {}, .user = 0, .processId = reusedId});
    ASSERT_EQ(second.pid(), reusedId);
    for (const FilterCommand verdict : {Allow, Block}) {
        EXPECT_EQ(gui.verdict(verdict, reusedId, 0), kStatusRefused) << verdict;
    }
    EXPECT_EQ(openGuarded(second), "EPERM");
    EXPECT_FALSE(second.hasEnded());
}

INSTANTIATE_TEST_SUITE_P(Daemon, TarqdReusedIdTest, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "Stalled" : "Running");
});

TEST_F(TarqdTest, ProcessThatExecutesAnotherProgramAfterAllowIsANewRequest) {
    const fs::path before = directory / "bin" / "camapp";
    const fs::path after = directory / "bin" / "other-program";
    Probe probe(cgroup, {.program = before});
    fs::copy_file(TARQ_PROBE_PATH_FOR_TESTS, after);
    EXPECT_EQ(openGuarded(probe), "EPERM");
    ASSERT_TRUE(gui.exchange(Allow, probe.pid(), 0));
    EXPECT_EQ(openGuarded(probe), "ok");

    ASSERT_EQ(probe.ask("exec " + after.string()), "ok");
    EXPECT_EQ(openGuarded(probe), "EPERM");
    const std::vector<ListEntry> listed = gui.list();
    EXPECT_EQ(listed, (std::vector<ListEntry>{{probe.pid(), 2}, {probe.pid(), 1}}));
    // Only the program that runs is named: nobody is to decide about the one before.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].program, "");
    EXPECT_EQ(listed[1].program, after.string());
    EXPECT_EQ(gui.verdict(Allow, probe.pid(), 0), kStatusRefused);
    EXPECT_EQ(openGuarded(probe), "EPERM");
    ASSERT_TRUE(gui.exchange(Allow, probe.pid(), 1));
    EXPECT_EQ(openGuarded(probe), "ok");
}

// The user is asked about the program the entry names; the process executes another before the
// answer, and before that one ever opens the camera, so tarqd has not heard of it yet.
TEST_F(TarqdTest, VerdictForAProgramTheProcessNoLongerRunsGivesNothing) {
    const fs::path shown = directory / "bin" / "good-app";
    const fs::path executed = directory / "bin" / "evil-app";
    Probe probe(cgroup, {.program = shown});
    fs::copy_file(TARQ_PROBE_PATH_FOR_TESTS, executed);
    EXPECT_EQ(openGuarded(probe), "EPERM");
    ASSERT_EQ(gui.list(), (std::vector<ListEntry>{{probe.pid(), 1, shown.string()}}));

    ASSERT_EQ(probe.ask("exec " + executed.string()), "ok");
    for (const FilterCommand verdict : {Allow, Pause, Block}) {
        EXPECT_EQ(gui.verdict(verdict, probe.pid(), 0), kStatusRefused) << verdict;
    }
    EXPECT_FALSE(probe.hasEnded());
    EXPECT_EQ(openGuarded(probe), "EPERM");
    // Listed as what it is now, to be decided about as such.
    EXPECT_EQ(gui.list(),
              (std::vector<ListEntry>{{probe.pid(), 1, ""}, {probe.pid(), 1, executed.string()}}));
}

TEST_F(TarqdTest, ListNamesTheProgramOfAnotherUsersProcess) {
    const fs::path program = directory / "bin" / "nobody's cam";
    Probe probe(cgroup, {.program = program, .user = kNobody});
    EXPECT_EQ(openGuarded(probe), "EPERM");
    EXPECT_EQ(gui.list(), (std::vector<ListEntry>{{probe.pid(), 1, program.string()}}));
}

// A program is named only by what no other program can borrow: not by a path that a file bound
// over it in the process's own namespace shows, but by its path when it was upgraded or removed
// while it ran, and by its app ID in a Flatpak sandbox.
TEST_F(TarqdTest, NamesAProcessOnlyByWhatNoOtherProgramCanBorrow) {
    const fs::path bin = directory / "bin";
    const fs::path allowed = bin / "allowed";
    const fs::path other = bin / "other";
    fs::create_directories(bin);
    fs::copy_file(TARQ_PROBE_PATH_FOR_TESTS, other);
    fs::permissions(other, fs::perms(0755));
    // Any user may do this, in a user and mount namespace of their own.
    Probe bound(cgroup,
                {.program = allowed,
                 .user = kNobody,
                 .launcher = {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
                              "mount --bind '" + other.string() + "' \"$0\" && exec \"$0\""}});
    EXPECT_EQ(openGuarded(bound), "EPERM");

    const fs::path upgraded = bin / "upgraded";
    Probe upgrading(cgroup, {.program = upgraded});
    fs::copy_file(other, bin / "upgraded.new");
    fs::rename(bin / "upgraded.new", upgraded);
    EXPECT_EQ(openGuarded(upgrading), "EPERM");

    const fs::path info = directory / "flatpak-info";
    std::ofstream(info) << "[Application]\nname=org.example.App\n";
    Probe sandboxed(cgroup, {.program = bin / "sandboxed",
                             .launcher = {"/usr/bin/bwrap",
                                          "--die-with-parent",
                                          "--ro-bind",
                                          "/usr",
                                          "/usr",
                                          "--symlink",
                                          "usr/lib",
                                          "/lib",
                                          "--symlink",
                                          "usr/lib64",
                                          "/lib64",
                                          "--symlink",
                                          "usr/bin",
                                          "/bin",
                                          "--dev-bind",
                                          directory.path().string(),
                                          directory.path().string(),
                                          "--ro-bind",
                                          info.string(),
                                          "/.flatpak-info",
                                          "--"}});
    const int sandboxedId = std::stoi(sandboxed.ask("pid"));
    EXPECT_EQ(openGuarded(sandboxed), "EPERM");

    const std::vector<ListEntry> listed = gui.list();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].processId, bound.pid());
    EXPECT_EQ(listed[0].program, "");
    EXPECT_EQ(listed[1], (ListEntry{upgrading.pid(), 1, upgraded.string()}));
    EXPECT_EQ(listed[1].program, upgraded.string());
    EXPECT_EQ(listed[2].processId, sandboxedId);
    EXPECT_EQ(listed[2].program, "flatpak:org.example.App");
}

// Lines of the daemon's log that start with text.
std::size_t logLinesStartingWith(const std::string& log, const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t end = std::min(log.find('\n', at), log.size());
        count += log.compare(at, text.size(), text) == 0 ? 1 : 0;
        at = end + 1;
    }
    return count;
}

TEST_F(TarqdTest, ProgramNameCannotWriteALineOfItsOwnIntoTheLog) {
    const fs::path program = directory / "bin" / "cam\ntarqd: forged";
    Probe probe(cgroup, {.program = program, .user = kNobody});
    EXPECT_EQ(openGuarded(probe), "EPERM");
    ASSERT_EQ(gui.list(), (std::vector<ListEntry>{{probe.pid(), 1, program.string()}}));
    const std::string log = daemon.log();
    EXPECT_EQ(logLinesStartingWith(log, "tarqd: forged"), 0u) << log;
    EXPECT_NE(log.find("cam\\x0atarqd: forged"), std::string::npos) << log;
}

// Any user who may write a video node can open and close it in a loop; what is guarded
// depends on nothing written to a node.
TEST_F(TarqdTest, WritesToVideoNodesDoNotMakeItReadTheListsAgain) {
    const fs::path node = "/dev/video-tarqd-test-" + std::to_string(::getpid());
    ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0) << std::strerror(errno);
    ASSERT_TRUE(gui.exchange(CountGuardedDevices));  // the node's creation is taken in
    const std::size_t before = logLinesStartingWith(daemon.log(), "tarqd: guarding");
    for (int i = 0; i < 2000; ++i) {
        const int fd = ::open(node.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    ASSERT_TRUE(gui.exchange(CountGuardedDevices));
    ::unlink(node.c_str());
    ASSERT_TRUE(gui.exchange(CountGuardedDevices));
    EXPECT_EQ(gui.buffer.packet.result, 1u);
    EXPECT_EQ(logLinesStartingWith(daemon.log(), "tarqd: guarding"), before) << daemon.log();
}

TEST_F(TarqdTest, OneUserCannotFillTheGuardForOthers) {
    constexpr uid_t kFlooder = 4242;
    Probe flooder(cgroup, {.program = directory / "bin" / "flood", .user = kFlooder});
    EXPECT_EQ(flooder.ask("fork-open 1030 " + guardedNode.string()), "0 1030");
    // The flooder's processes beyond its share are not listed.
    EXPECT_EQ(gui.list().size(), static_cast<std::size_t>(TARQ_MAX_TRACKED_PER_USER));

    Probe other(cgroup, {.program = directory / "bin" / "camapp", .user = kNobody});
    EXPECT_EQ(openGuarded(other), "EPERM");
    const std::vector<ListEntry> listed = gui.list();
    ASSERT_EQ(listed.size(), TARQ_MAX_TRACKED_PER_USER + 1u);
    EXPECT_EQ(listed.back(), (ListEntry{other.pid(), 1}));
    ASSERT_TRUE(gui.exchange(Allow, other.pid(), TARQ_MAX_TRACKED_PER_USER));
    EXPECT_EQ(openGuarded(other), "ok");
    const std::string log = daemon.log();
    EXPECT_EQ(logLinesStartingWith(log, "tarqd: user " + std::to_string(kFlooder) + " has"), 1u)
        << log;

    // Once its processes end, the user has its share again.
    flooder.end();
    Probe later(cgroup, {.program = directory / "bin" / "flood", .user = kFlooder});
    EXPECT_TRUE(waitFor([&] {
        return openGuarded(later) == "EPERM" && gui.list().back().processId == later.pid();
    }));
}

TEST_F(TarqdTest, GuardsExactlyTheDevicesWhoseListsHoldTarqAndRereadsThemOnHangUp) {
    Probe probe(cgroup);
    EXPECT_EQ(probe.ask("open " + plainNode.string()), "ok");
    EXPECT_EQ(openGuarded(probe), "EPERM");

    cameras.removeList("video0", "UpperFilters");
    cameras.setList("video1", "LowerFilters", multiString({"kstream", "TARQ"}));
    ASSERT_EQ(::kill(daemon.pid(), SIGHUP), 0);
    // The daemon takes signals before it answers the client that came after them.
    EXPECT_EQ(gui.list(), (std::vector<ListEntry>{{probe.pid(), 1}}));

    EXPECT_EQ(probe.ask("open " + plainNode.string()), "EPERM");
    EXPECT_EQ(openGuarded(probe), "ok");
    EXPECT_EQ(gui.list(), (std::vector<ListEntry>{{probe.pid(), 2}}));
}

TEST_F(TarqdTest, CameraThatAppearsOrListThatChangesIsFollowedWithoutASignal) {
    const auto guardedCount = [&] {
        EXPECT_TRUE(gui.exchange(CountGuardedDevices));
        return std::pair(gui.buffer.packet.result, gui.buffer.packet.requestCount);
    };
    EXPECT_EQ(guardedCount(), std::pair(1u, 1u));

    // The rule for every camera of the USB Video Class, then such a camera plugged in: a
    // capture node and its metadata node beside it.
    cameras.setDriverList("uvcvideo", "UpperFilters", multiString({"tarq"}));
    const fs::path capture = cameras.add("video2", {1, 9}, "uvcvideo");
    cameras.add("video3", {1, 8}, "uvcvideo", "video2");
    // The daemon takes what it was told of before it answers the client that came after.
    EXPECT_EQ(guardedCount(), std::pair(3u, 2u));
    Probe probe(cgroup);
    EXPECT_EQ(probe.ask("open " + capture.string()), "EPERM");

    // A list written while it runs counts at once too.
    cameras.setList("video1", "UpperFilters", multiString({"tarq", "kstream"}));
    EXPECT_EQ(guardedCount(), std::pair(4u, 3u));
    EXPECT_EQ(probe.ask("open " + plainNode.string()), "EPERM");

    // Unplugged: its numbers are not guarded any more.
    fs::remove(cameras.sysRoot() / "class" / "video4linux" / "video3");
    fs::remove(cameras.sysRoot() / "class" / "video4linux" / "video2");
    EXPECT_EQ(guardedCount(), std::pair(2u, 2u));
    EXPECT_EQ(probe.ask("open " + capture.string()), "ok");
}

// A subscriber learns of each request someone must decide about as it comes: the first, and
// every further refused open of an undecided or paused process, told with the counter that
// CountChanges answers.
TEST_F(TarqdTest, SubscriberIsToldOfEachRequestOfAnUndecidedOrPausedProcess) {
    EventConnection events(socketPath());
    Probe probe(cgroup);
    EXPECT_EQ(openGuarded(probe), "EPERM");
    EXPECT_EQ(events.nextOf(RequestEvent), (Event{RequestEvent, 1, 0}));

    struct Step {
        FilterCommand verdict;  // CountEntries: none given
        const char* open;
        std::uint32_t changes;  // after the open
    };
    const Step steps[] = {{CountEntries, "EPERM", 2}, {Allow, "ok", 2}, {Pause, "EPERM", 3}};
    for (const Step& step : steps) {
        if (step.verdict != CountEntries) {
            ASSERT_TRUE(gui.exchange(step.verdict, probe.pid(), 0)) << step.verdict;
        }
        // Past the kernel's pace, so that the open is told on its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(openGuarded(probe), step.open) << step.verdict;
        ASSERT_TRUE(gui.exchange(CountChanges));
        EXPECT_EQ(gui.buffer.packet.result, step.changes) << step.verdict;
    }
    // Allowed opens moved nothing: the events come in the counter's steps.
    EXPECT_EQ(events.nextOf(RequestEvent), (Event{RequestEvent, 2, 0}));
    EXPECT_EQ(events.nextOf(RequestEvent), (Event{RequestEvent, 3, 0}));
}

// A client that only subscribes, without asking CountChanges, still hears of a further open:
// the kernel tells tarqd of it.
TEST_F(TarqdTest, FurtherRefusedOpenReachesASubscriberWithoutAnyoneAsking) {
    Probe probe(cgroup);
    EXPECT_EQ(openGuarded(probe), "EPERM");
    ASSERT_EQ(gui.list(), (std::vector<ListEntry>{{probe.pid(), 1}}));
    EventConnection events(socketPath());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(openGuarded(probe), "EPERM");
    EXPECT_EQ(events.nextOf(RequestEvent), (Event{RequestEvent, 2, 0}));
}

TEST_F(TarqdTest, SubscriberIsToldWhenWhatIsGuardedChanges) {
    EventConnection events(socketPath());
    cameras.add("video2", {1, 8});
    cameras.setList("video2", "UpperFilters", multiString({"tarq"}));
    EXPECT_EQ(events.nextOf(GuardedEvent), (Event{GuardedEvent, 2, 2}));
    cameras.removeList("video0", "UpperFilters");
    EXPECT_EQ(events.nextOf(GuardedEvent), (Event{GuardedEvent, 1, 1}));
}

// An event connection carries events only: a request on it is refused, in step.
TEST_F(TarqdTest, RequestOnAnEventConnectionIsRefused) {
    EventConnection events(socketPath());
    for (const FilterCommand command : {CountEntries, CountChanges, Subscribe}) {
        events.send(command);
        EXPECT_EQ(events.next(), (Event{0, 0, 0})) << command;
        EXPECT_EQ(events.lastStatus, kStatusRefused) << command;
    }
    // The old exchange path takes the answer to Subscribe as any other.
    EXPECT_TRUE(gui.exchange(Subscribe));
}

// A subscriber that never reads is dropped once its socket stays full; the others are still
// told, and every event it missed is coalesced, not queued.
TEST_F(TarqdTest, SubscriberThatDoesNotReadIsDroppedAndOthersAreStillTold) {
    EventConnection silent(socketPath());
    EventConnection reader(socketPath());
    bool tarq = false;
    for (int round = 0; round < 2000 && !silent.hungUp(); ++round) {
        tarq = !tarq;
        cameras.setList("video1", "UpperFilters", multiString({tarq ? "tarq" : "kstream"}));
        const std::uint32_t nodes = tarq ? 2 : 1;
        ASSERT_EQ(reader.nextOf(GuardedEvent), (Event{GuardedEvent, nodes, nodes})) << round;
    }
    EXPECT_TRUE(silent.hungUp());
    EXPECT_TRUE(gui.exchange(CountEntries));
}

// A member of the served group subscribes for its own user: it hears of its own processes'
// requests only, with its own counter, and of what is guarded.
TEST_F(TarqdTest, MemberSubscriberIsToldOfItsOwnUsersRequestsOnly) {
    EventConnection rootEvents(socketPath());
    Probe member(cgroup, {.program = directory / "bin" / "client",
                          .user = kNobody,
                          .processId = 0,
                          .group = kServedGroup});
    ASSERT_EQ(member.ask("connect " + socketPath()), "ok");
    ASSERT_EQ(member.ask("send-kept " + std::to_string(Subscribe) + " 0 0"), "500 0 0");

    Probe asker(cgroup);
    EXPECT_EQ(openGuarded(asker), "EPERM");
    EXPECT_EQ(rootEvents.nextOf(RequestEvent), (Event{RequestEvent, 1, 0}));
    // Root's subscriber was told in the same turn as any other would have been.
    EXPECT_EQ(member.ask("event 0"), "none");

    EXPECT_EQ(openGuarded(member), "EPERM");
    EXPECT_EQ(member.ask("event 20000"), "1 1 0");
    EXPECT_EQ(rootEvents.nextOf(RequestEvent), (Event{RequestEvent, 2, 0}));

    cameras.removeList("video0", "UpperFilters");
    EXPECT_EQ(member.ask("event 20000"), "2 0 0");
}

struct PeerCase {
    const char* name;
    gid_t group;  // the peer's primary group, as user nobody
    std::vector<gid_t> groups;
    bool served;
};

class TarqdPeerTest : public TarqdTest, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(TarqdPeerTest, OnlyRootAndTheAllowedGroupUseTheSocket) {
    const PeerCase& c = GetParam();
    Probe asker(cgroup);
    EXPECT_EQ(openGuarded(asker), "EPERM");

    Probe client(cgroup,
                 // A copy in the test folder: the build tree may be closed to other users.
                 {.program = directory / "bin" / "client",
                  .user = kNobody,
                  .processId = 0,
                  .group = c.group,
                  .groups = c.groups});
    // Answers as "status result requestCount".
    const auto send = [&](FilterCommand command, pid_t process, std::uint32_t index) {
        return client.ask("send " + socketPath() + " " + std::to_string(command) + " " +
                          std::to_string(process) + " " + std::to_string(index));
    };
    const std::string asked = std::to_string(asker.pid());
    if (c.served) {
        // A member decides for its own user's processes, and sees no other user's.
        EXPECT_EQ(send(CountEntries, 0, 0), "500 0 0");
        EXPECT_EQ(send(CountChanges, 0, 0), "500 0 0");
        EXPECT_EQ(send(ReadEntry, 0, 0), "400 0 0");
        EXPECT_EQ(send(Allow, asker.pid(), 0), "400 0 0");
        EXPECT_EQ(openGuarded(asker), "EPERM");
        EXPECT_EQ(openGuarded(client), "EPERM");
        const std::string own = std::to_string(client.pid());
        EXPECT_EQ(send(CountEntries, 0, 0), "500 1 0");
        EXPECT_EQ(send(CountChanges, 0, 0), "500 1 0");
        EXPECT_EQ(send(ReadEntry, 0, 0), "500 " + own + " 1");
        EXPECT_EQ(send(Allow, client.pid(), 0), "500 0 0");
        EXPECT_EQ(openGuarded(client), "ok");
        // Root's client sees both, in the order they asked.
        EXPECT_EQ(gui.list(), (std::vector<ListEntry>{{asker.pid(), 2}, {client.pid(), 2}}));
        return;
    }
    EXPECT_EQ(send(CountEntries, 0, 0), "400 0 0");
    EXPECT_EQ(send(ReadEntry, 0, 0), "400 0 0");
    for (const FilterCommand verdict : {Allow, Pause, Block}) {
        EXPECT_EQ(send(verdict, asker.pid(), 0), "400 0 0") << verdict;
    }
    EXPECT_EQ(openGuarded(asker), "EPERM");
    EXPECT_FALSE(asker.hasEnded());
}

void PrintTo(const PeerCase& c, std::ostream* out) {
    *out << c.name;
}

const PeerCase kPeerCases[] = {
    {"OutsideTheGroup", 0, {kOtherGroup}, false},
    {"PrimaryGroup", kServedGroup, {}, true},
    {"SupplementaryGroup", 0, {kOtherGroup, kServedGroup}, true},
};

INSTANTIATE_TEST_SUITE_P(Peers, TarqdPeerTest, ::testing::ValuesIn(kPeerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The credentials count as they were at connect(): what the peer executes afterwards, even the
// installed camwarden itself, changes nothing on that connection.
TEST_F(TarqdTest, PeerThatExecutesAfterConnectingStaysRefused) {
    Probe asker(cgroup);
    EXPECT_EQ(openGuarded(asker), "EPERM");
    const fs::path camwarden = directory / "bin" / "camwarden";
    Probe peer(cgroup, {.program = directory / "bin" / "stranger", .user = kNobody});
    fs::copy_file(TARQ_PROBE_PATH_FOR_TESTS, camwarden);

    ASSERT_EQ(peer.ask("connect " + socketPath()), "ok");
    ASSERT_EQ(peer.ask("exec " + camwarden.string()), "ok");
    EXPECT_EQ(peer.ask("send-kept " + std::to_string(CountEntries) + " 0 0"), "400 0 0");
    EXPECT_EQ(
        peer.ask("send-kept " + std::to_string(Allow) + " " + std::to_string(asker.pid()) + " 0"),
        "400 0 0");
    EXPECT_EQ(openGuarded(asker), "EPERM");
}

// Killed, tarqd leaves its guard in place: what was undecided stays refused, what was allowed
// stays allowed, and the next tarqd takes both over, with what asked meanwhile. Asked to stop,
// it takes the guard away.
TEST_F(TarqdTest, KilledItLeavesTheGuardForTheNextToTakeOverStoppedItDetachesIt) {
    Probe undecided(cgroup);
    Probe allowed(cgroup);
    EXPECT_EQ(openGuarded(undecided), "EPERM");
    EXPECT_EQ(openGuarded(allowed), "EPERM");
    ASSERT_EQ(gui.verdict(Allow, allowed.pid(), 1), kStatusDone);

    daemon.stop(SIGKILL);
    EXPECT_EQ(openGuarded(undecided), "EPERM");
    EXPECT_EQ(openGuarded(allowed), "ok");
    Probe meanwhile(cgroup);
    EXPECT_EQ(openGuarded(meanwhile), "EPERM");

    EXPECT_FALSE(gui.exchange(CountEntries));
    startDaemon();
    std::vector<ListEntry> listed = gui.list();
    std::sort(listed.begin(), listed.end(),
              [](const ListEntry& a, const ListEntry& b) { return a.processId < b.processId; });
    std::vector<ListEntry> expected{{undecided.pid(), 2}, {allowed.pid(), 2}, {meanwhile.pid(), 1}};
    std::sort(expected.begin(), expected.end(),
              [](const ListEntry& a, const ListEntry& b) { return a.processId < b.processId; });
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(openGuarded(allowed), "ok");
    EXPECT_EQ(openGuarded(undecided), "EPERM");
    // The new daemon decides about what the old one left.
    std::uint32_t index = 0;
    for (const ListEntry& entry : gui.list()) {
        if (entry.processId == undecided.pid()) {
            break;
        }
        ++index;
    }
    ASSERT_EQ(gui.verdict(Allow, undecided.pid(), index), kStatusDone);
    EXPECT_EQ(openGuarded(undecided), "ok");

    daemon.stop(SIGTERM);
    EXPECT_EQ(openGuarded(meanwhile), "ok");
    EXPECT_FALSE(fs::exists(daemon.pinFolder()));
}

// Two daemons never share one pinned guard: the second would take it over from under the first.
TEST_F(TarqdTest, SecondDaemonWithTheSamePinFolderDoesNotStart) {
    Probe probe(cgroup);
    EXPECT_EQ(openGuarded(probe), "EPERM");
    TarqdProcess second{
        (directory / "control-2").string(),
        {"--sys-root", cameras.sysRoot().string(), "--filter-lists", cameras.listRoot().string(),
         "--cgroup", cgroup.path().string(), "--pin-folder", daemon.pinFolder()},
        directory / "second.log"};
    EXPECT_FALSE(second.start());
    EXPECT_NE(second.log().find("another tarqd guards through " + daemon.pinFolder()),
              std::string::npos)
        << second.log();
    EXPECT_EQ(openGuarded(probe), "EPERM");
    EXPECT_EQ(gui.list(), (std::vector<ListEntry>{{probe.pid(), 2}}));
}

// In a container the daemon has a PID namespace of its own: the ids it lists and decides by
// are that namespace's, and so are its clients'.
TEST_F(TarqdTest, DaemonInItsOwnPidNamespaceListsAndDecidesByItsOwnIds) {
    daemon.stop(SIGTERM);
    const std::string socket = (directory / "control-in-namespace").string();
    TarqdProcess contained{socket,
                           {"--sys-root", cameras.sysRoot().string(), "--filter-lists",
                            cameras.listRoot().string(), "--cgroup", cgroup.path().string()},
                           directory / "contained.log",
                           {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child"}};
    ASSERT_TRUE(contained.start()) << contained.log();
    const std::string daemonId = std::to_string(contained.daemonId());
    ASSERT_NE(daemonId, std::to_string(contained.pid()));

    Probe outside(cgroup);  // in no namespace of the daemon's: it cannot be decided about
    Probe inside(cgroup, {.program = {},
                          .launcher = {"/usr/bin/nsenter", "--target", daemonId, "--pid", "--"}});
    const std::string ownId = inside.ask("pid");
    ASSERT_FALSE(ownId.empty());
    ASSERT_NE(ownId, std::to_string(inside.pid()));

    EXPECT_EQ(openGuarded(outside), "EPERM");
    EXPECT_EQ(openGuarded(inside), "EPERM");
    Client client(socket);
    const std::vector<ListEntry> listed = client.list();
    EXPECT_EQ(listed, (std::vector<ListEntry>{{std::stoi(ownId), 1}}));
    ASSERT_TRUE(client.exchange(Allow, std::stoi(ownId), 0));
    EXPECT_EQ(openGuarded(inside), "ok");
    EXPECT_EQ(openGuarded(outside), "EPERM");
}

// The service manager's side of Type=notify: a datagram socket named by NOTIFY_SOCKET.
class NotifySocket {
public:
    explicit NotifySocket(fs::path path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ~NotifySocket() { ::close(fd_); }
    // The messages sent so far, each on its own.
    std::vector<std::string> received() const {
        std::vector<std::string> messages;
        char message[1024];
        for (ssize_t n; (n = ::recv(fd_, message, sizeof message, MSG_DONTWAIT)) >= 0;) {
            messages.emplace_back(message, static_cast<std::size_t>(n));
        }
        return messages;
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    int fd_ = -1;
};

class TarqdReadinessTest : public TarqdTest {
protected:
    void SetUp() override {
        // Inherited by the daemon that SetUp starts.
        ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
        TarqdTest::SetUp();
        ::unsetenv("NOTIFY_SOCKET");
    }
    NotifySocket notify{directory / "notify"};
};

TEST_F(TarqdReadinessTest, TellsTheServiceManagerItIsReadyOnlyOnceItGuardsAndServes) {
    // SetUp saw it serve; by then it had said so, after what it guards.
    const std::string status = "STATUS=guarding 1 device node(s) of 1 camera(s)";
    EXPECT_EQ(notify.received(), (std::vector<std::string>{status, "READY=1\n" + status}));

    // One that cannot guard ends without ever saying it is ready, so systemd fails the start.
    ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
    TarqdProcess broken{(directory / "control-2").string(),
                        {"--sys-root", cameras.sysRoot().string(), "--cgroup",
                         (directory / "no-such-cgroup").string()},
                        directory / "broken.log"};
    const bool served = broken.start();
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(served);
    EXPECT_EQ(broken.exitCode(), kExitFailed) << broken.log();
    for (const std::string& message : notify.received()) {
        EXPECT_EQ(message.find("READY=1"), std::string::npos) << message;
    }
}

// Asked to stop, tarqd takes its guard away; the next one starts with an empty list, and a
// client's connection to the earlier one is made anew.
TEST_F(TarqdTest, StoppedDaemonLeavesNoGuardAndTheClientReconnectsToTheNextOne) {
    Probe probe(cgroup);
    EXPECT_EQ(openGuarded(probe), "EPERM");
    ASSERT_TRUE(gui.exchange(CountEntries));

    const int status = daemon.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon.log();
    EXPECT_EQ(openGuarded(probe), "ok");
    EXPECT_FALSE(gui.exchange(CountEntries));

    startDaemon();
    ASSERT_TRUE(gui.exchange(CountEntries));
    EXPECT_EQ(gui.buffer.packet.result, 0u);
    EXPECT_EQ(openGuarded(probe), "EPERM");
    EXPECT_EQ(gui.list(), (std::vector<ListEntry>{{probe.pid(), 1}}));
}

}  // namespace
