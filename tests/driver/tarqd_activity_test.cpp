// Camera activity with the real tarqd and its real kernel guard on a cgroup of the test's own:
// fixture cameras whose nodes are real device nodes (with /dev/full's numbers, harmless to
// open), probes in that cgroup holding them, and the real protocol client reading the uses and
// the history.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "driver_activity.h"
#include "filter_exchange.h"
#include "guard_test_support.h"
#include "tarq_daemon.h"
#include "temporary_directory.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;
// The group the daemon under test serves ("users" on Debian).
constexpr gid_t kServedGroup = 100;

struct Use {
    std::int32_t processId;
    std::uint32_t user;
    bool operator==(const Use&) const = default;
};

void PrintTo(const Use& use, std::ostream* out) {
    *out << "{" << use.processId << ", " << use.user << "}";
}

// An event connection, subscribed at once; the next use event's words.
class UseEvents {
public:
    explicit UseEvents(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        std::byte request[kRequestSize]{};
        writeWord(request, 0, Subscribe);
        std::byte answer[kAnswerLimit];
        EXPECT_TRUE(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::send(fd_, request, sizeof request, MSG_NOSIGNAL) == sizeof request &&
                    ::recv(fd_, answer, sizeof answer, 0) == kAnswerSize);
    }
    ~UseEvents() { ::close(fd_); }
    UseEvents(const UseEvents&) = delete;
    UseEvents& operator=(const UseEvents&) = delete;

    // Reads events until a use event says the client sees this many uses; false when none
    // came within the bound.
    bool waitForUses(std::uint32_t uses) {
        for (;;) {
            pollfd ready{fd_, POLLIN, 0};
            std::byte message[kAnswerLimit];
            if (::poll(&ready, 1, 20000) != 1 ||
                ::recv(fd_, message, sizeof message, 0) < static_cast<ssize_t>(kAnswerSize)) {
                return false;
            }
            if (readWord(message, 1) == UseEvent && readWord(message, 3) == uses) {
                lastCounter = readWord(message, 4);
                return true;
            }
        }
    }
    std::uint32_t lastCounter = 0;

private:
    int fd_ = -1;
};

class TarqdActivityTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cgroup.made()) {
            GTEST_SKIP() << "no test cgroup: needs root and a cgroup v2 hierarchy";
        }
        // Probes running as another user reach the socket and the node through it.
        fs::permissions(directory.path(), fs::perms(0755));
        guardedNode = cameras.add("video0", {1, 7});
        cameras.setList("video0", "UpperFilters", multiString({"tarq"}));
        const int fd = ::open(guardedNode.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            GTEST_SKIP() << "no device node to open in " << directory.path()
                         << " (not root, or mounted nodev): " << std::strerror(errno);
        }
        ::close(fd);
        startDaemon(historyPath());
    }

    void startDaemon(const fs::path& history) {
        daemon = std::make_unique<TarqdProcess>(
            socketPath(),
            std::vector<std::string>{"--sys-root", cameras.sysRoot().string(), "--filter-lists",
                                     cameras.listRoot().string(), "--cgroup",
                                     cgroup.path().string(), "--allow-group", "users", "--dev",
                                     (directory / "fixture" / "dev").string(), "--history",
                                     history.string()},
            directory / "tarqd.log");
        if (daemon->start()) {
            return;
        }
        if (daemon->exitCode() == kExitGuardUnavailable) {
            GTEST_SKIP() << "the kernel refuses the guard:\n" << daemon->log();
        }
        FAIL() << "tarqd did not start (" << daemon->exitCode() << "):\n" << daemon->log();
    }

    // The probe is refused (unless it was already), listed, and allowed by the user's answer
    // to the prompt.
    void allow(Probe& probe, bool refusedAlready = false) {
        if (!refusedAlready) {
            ASSERT_EQ(probe.ask("open " + guardedNode.string()), "EPERM");
        }
        PacketBuffer buffer{};
        ASSERT_TRUE(exchangePacket(*gui, buffer, CountEntries, 0, 0));
        const std::uint32_t count = buffer.packet.result;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (exchangePacket(*gui, buffer, ReadEntry, 0, i) &&
                static_cast<pid_t>(buffer.packet.result) == probe.pid()) {
                ASSERT_EQ(
                    exchangeWithDriver(*gui, buffer, Allow, probe.pid(), i, kVerdictSourcePrompt),
                    ExchangeOutcome::Done);
                return;
            }
        }
        FAIL() << "process " << probe.pid() << " is not listed";
    }

    std::vector<Use> uses() {
        std::vector<Use> found;
        if (const auto records = readCameraUses(*gui)) {
            for (const CameraUseRecord& use : *records) {
                found.push_back({use.processId, use.user});
            }
        }
        return found;
    }

    std::vector<HistoryRecord> history() {
        return readHistoryPage(*gui, 0, 100000).value_or(std::vector<HistoryRecord>{});
    }

    std::string socketPath() const { return (directory / "control").string(); }
    fs::path historyPath() const { return directory / "var" / "history.db"; }
    std::string hold() const { return "hold " + guardedNode.string(); }

    TemporaryDirectory directory;
    TestCgroup cgroup;
    FixtureCameras cameras{directory / "fixture"};
    fs::path guardedNode;
    std::unique_ptr<TarqdProcess> daemon;
    std::unique_ptr<ControlDevice> gui = makeControlDevice(socketPath());
};

TEST_F(TarqdActivityTest, HeldNodeIsAUseFromItsOpenToItsClose) {
    UseEvents events(socketPath());
    Probe probe(cgroup);
    allow(probe);

    ASSERT_EQ(probe.ask(hold()), "ok");
    EXPECT_TRUE(events.waitForUses(1));
    const auto held = readCameraUses(*gui);
    ASSERT_TRUE(held && held->size() == 1);
    EXPECT_EQ(held->front().processId, probe.pid());
    EXPECT_EQ(held->front().user, 0u);
    EXPECT_EQ(held->front().program, fs::canonical(TARQ_PROBE_PATH_FOR_TESTS).string());
    EXPECT_EQ(held->front().camera, guardedNode.string());

    ASSERT_EQ(probe.ask("release"), "ok");
    EXPECT_TRUE(events.waitForUses(0));
    EXPECT_EQ(uses(), std::vector<Use>{});

    // Newest first: the use with its duration, the prompt's Allow, the request.
    const std::vector<HistoryRecord> events_ = history();
    ASSERT_EQ(events_.size(), 3u) << daemon->log();
    EXPECT_EQ(events_[0].kind, HistoryUse);
    EXPECT_NE(events_[0].value, kUseGoingOn);
    EXPECT_EQ(events_[0].camera, guardedNode.string());
    EXPECT_EQ(events_[1].kind, HistoryVerdict);
    EXPECT_EQ(events_[1].value, static_cast<std::uint32_t>(Allow));
    EXPECT_EQ(events_[1].source, kVerdictSourcePrompt);
    EXPECT_EQ(events_[1].actor, 0u);
    EXPECT_EQ(events_[2].kind, HistoryRequest);
    EXPECT_EQ(events_[2].camera, guardedNode.string());
    for (const HistoryRecord& event : events_) {
        EXPECT_EQ(event.processId, probe.pid());
        EXPECT_EQ(event.program, held->front().program);
    }
}

// A verdict's source is what the client said in the request's result word; a value tarqd does
// not know is kept as not said. The same verdict sent again is no new event.
TEST_F(TarqdActivityTest, VerdictKeepsTheSourceItsClientSaid) {
    struct SourceCase {
        std::uint32_t sent;
        std::uint32_t kept;
    };
    const SourceCase cases[] = {{kVerdictSourceUnsaid, kVerdictSourceUnsaid},
                                {kVerdictSourceList, kVerdictSourceList},
                                {kVerdictSourcePrompt, kVerdictSourcePrompt},
                                {7, kVerdictSourceUnsaid}};
    Probe probe(cgroup);
    ASSERT_EQ(probe.ask("open " + guardedNode.string()), "EPERM");
    PacketBuffer buffer{};
    FilterCommand verdict = Allow;
    for (const SourceCase& source : cases) {
        ASSERT_EQ(exchangeWithDriver(*gui, buffer, verdict, probe.pid(), 0, source.sent),
                  ExchangeOutcome::Done);
        // A list's verdict sent again, as a client's next walk does.
        ASSERT_EQ(exchangeWithDriver(*gui, buffer, verdict, probe.pid(), 0, kVerdictSourceList),
                  ExchangeOutcome::Done);
        verdict = verdict == Allow ? Pause : Allow;
    }
    std::vector<std::uint32_t> kept;
    for (const HistoryRecord& event : history()) {
        if (event.kind == HistoryVerdict) {
            kept.insert(kept.begin(), event.source);
        }
    }
    EXPECT_EQ(kept, (std::vector<std::uint32_t>{kVerdictSourceUnsaid, kVerdictSourceList,
                                                kVerdictSourcePrompt, kVerdictSourceUnsaid}));
}

// The descriptor a holder leaves to the child it forked keeps the camera in use, by the child;
// a holder killed with SIGKILL ends its use.
TEST_F(TarqdActivityTest, ForkedChildKeepsTheCameraInUseUntilItIsKilled) {
    const fs::path program = directory / "bin" / "holder";
    fs::create_directories(program.parent_path());
    fs::copy_file(HOLDER_PROBE_PATH, program);
    Probe holder(cgroup, {.program = program});
    ASSERT_EQ(holder.ask(hold()), "EPERM");
    allow(holder, true);
    ASSERT_EQ(holder.ask(hold()), "ok");
    ASSERT_TRUE(waitFor([&] { return uses() == std::vector<Use>{{holder.pid(), 0}}; }));

    const pid_t child = std::stoi(holder.ask("fork keep"));
    holder.end();
    EXPECT_TRUE(waitFor([&] { return uses() == std::vector<Use>{{child, 0}}; })) << daemon->log();

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    EXPECT_TRUE(waitFor([&] { return uses().empty(); }));
    std::set<pid_t> usedBy;
    for (const HistoryRecord& event : history()) {
        if (event.kind == HistoryUse) {
            EXPECT_NE(event.value, kUseGoingOn);
            usedBy.insert(event.processId);
        }
    }
    EXPECT_EQ(usedBy, (std::set<pid_t>{holder.pid(), child}));
}

TEST_F(TarqdActivityTest, ThousandOpenCyclesLeaveNoUseAndEveryUseInTheHistory) {
    constexpr int kProcesses = 4;
    constexpr int kCyclesEach = 250;
    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < kProcesses; ++i) {
        probes.push_back(std::make_unique<Probe>(cgroup));
        allow(*probes.back());
    }
    std::vector<std::thread> cycling;
    std::vector<std::string> answers(kProcesses);
    for (int i = 0; i < kProcesses; ++i) {
        cycling.emplace_back([&, i] {
            answers[i] =
                probes[i]->ask("cycle " + std::to_string(kCyclesEach) + " " + guardedNode.string());
        });
    }
    for (std::thread& thread : cycling) {
        thread.join();
    }
    EXPECT_EQ(answers, std::vector<std::string>(kProcesses, "ok"));

    EXPECT_TRUE(waitFor([&] { return uses().empty(); })) << daemon->log();
    std::set<pid_t> usedBy;
    for (const HistoryRecord& event : history()) {
        if (event.kind == HistoryUse) {
            EXPECT_NE(event.value, kUseGoingOn) << event.processId;
            usedBy.insert(event.processId);
        }
    }
    std::set<pid_t> cyclers;
    for (const auto& probe : probes) {
        cyclers.insert(probe->pid());
    }
    EXPECT_EQ(usedBy, cyclers);
}

// Whether committed uses are in the file, read beside tarqd as any reader of a WAL file may.
std::size_t endedUsesInFile(const fs::path& file, pid_t process) {
    sqlite3* db = nullptr;
    std::size_t count = 0;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        const std::string sql =
            "SELECT count(*) FROM events WHERE kind = 3 AND end_ms IS NOT "
            "NULL AND pid = " +
            std::to_string(process);
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            count = static_cast<std::size_t>(sqlite3_column_int64(statement, 0));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(db);
    return count;
}

class TarqdHistoryRestartTest : public TarqdActivityTest,
                                public ::testing::WithParamInterface<int> {};

// A stop commits what waits; a crash loses no more than what was not yet committed, and the
// history read after the restart is the one written before it.
TEST_P(TarqdHistoryRestartTest, HistorySurvivesARestartOfTarqd) {
    Probe probe(cgroup);
    allow(probe);
    ASSERT_EQ(probe.ask(hold()), "ok");
    ASSERT_TRUE(waitFor([&] { return uses().size() == 1; }));
    ASSERT_EQ(probe.ask("release"), "ok");
    ASSERT_TRUE(waitFor([&] { return uses().empty(); }));
    if (GetParam() == SIGKILL) {
        ASSERT_TRUE(waitFor([&] { return endedUsesInFile(historyPath(), probe.pid()) == 1; }));
    }
    daemon->stop(GetParam());

    // The next tarqd takes the pinned guard over, as the service's restart does.
    TarqdProcess next(socketPath(),
                      {"--sys-root", cameras.sysRoot().string(), "--filter-lists",
                       cameras.listRoot().string(), "--cgroup", cgroup.path().string(),
                       "--pin-folder", daemon->pinFolder(), "--history", historyPath().string()},
                      directory / "tarqd-next.log");
    ASSERT_TRUE(next.start()) << next.log();
    gui = makeControlDevice(socketPath());
    std::vector<std::uint32_t> kinds;
    for (const HistoryRecord& event : history()) {
        EXPECT_EQ(event.processId, probe.pid());
        kinds.push_back(event.kind);
        if (event.kind == HistoryUse) {
            EXPECT_NE(event.value, kUseGoingOn);
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::uint32_t>{HistoryUse, HistoryVerdict, HistoryRequest}));
}

INSTANTIATE_TEST_SUITE_P(Stops, TarqdHistoryRestartTest, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) {
                             return std::string(info.param == SIGTERM ? "Stopped" : "Killed");
                         });

// A member reads only its own user's uses and history, and is told only of its own uses;
// root reads everyone's.
TEST_F(TarqdActivityTest, MemberSeesOnlyItsOwnProcessesUsesAndHistory) {
    Probe member(cgroup, {.program = directory / "bin" / "client",
                          .user = kNobody,
                          .processId = 0,
                          .group = kServedGroup});
    Probe rootsHolder(cgroup);
    allow(member);
    allow(rootsHolder);
    ASSERT_EQ(member.ask("connect " + socketPath()), "ok");
    ASSERT_EQ(member.ask("send-kept " + std::to_string(Subscribe) + " 0 0").substr(0, 4), "500 ");

    // Its own use: one use now, its counter moved once.
    ASSERT_EQ(member.ask(hold()), "ok");
    EXPECT_EQ(member.ask("event 20000"), "3 1 1");
    ASSERT_EQ(rootsHolder.ask(hold()), "ok");
    ASSERT_TRUE(waitFor([&] { return uses().size() == 2; }));

    const std::string own = std::to_string(member.pid()) + ":" + std::to_string(kNobody);
    EXPECT_EQ(member.ask("uses " + socketPath()), own);
    std::istringstream events(member.ask("history " + socketPath()));
    std::vector<std::string> seen;
    for (std::string event; events >> event;) {
        seen.push_back(event.substr(event.find(':') + 1, own.size() + 1));
    }
    // Its request, its Allow, its use: nothing of root's process.
    EXPECT_EQ(seen, std::vector<std::string>(3, own + ":"));
    EXPECT_EQ(history().size(), 6u);

    // Root's use was never told to it: the next event is its own use's end.
    ASSERT_EQ(member.ask("release"), "ok");
    EXPECT_EQ(member.ask("event 20000"), "3 0 2");
}

TEST_F(TarqdActivityTest, HistoryThatCannotBeWrittenLeavesTarqdGuarding) {
    daemon->stop(SIGTERM);
    std::ofstream(directory / "a-file") << "not a folder";
    startDaemon(directory / "a-file" / "history.db");
    EXPECT_NE(daemon->log().find("guards on without it"), std::string::npos) << daemon->log();

    Probe probe(cgroup);
    allow(probe);
    ASSERT_EQ(probe.ask(hold()), "ok");
    EXPECT_TRUE(waitFor([&] { return uses() == std::vector<Use>{{probe.pid(), 0}}; }));
    EXPECT_TRUE(history().empty());
    Probe stranger(cgroup);
    EXPECT_EQ(stranger.ask(hold()), "EPERM");
}

}  // namespace
