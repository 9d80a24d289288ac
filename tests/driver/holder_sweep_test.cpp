// The holder sweep against real processes: copies of holder_probe (one copy is one program)
// holding a device node made for the test, whose number is the only one guarded besides a
// number no device has.

#include "holder_sweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "owned_fd.h"
#include "process_handle_linux.h"
#include "temporary_directory.h"

namespace fs = std::filesystem;

namespace {

// Only against a hang: nothing here is measured.
constexpr int kHangBoundMs = 120'000;

bool waitReadable(int fd) {
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, kHangBoundMs) == 1;
}

// A process the test made or was told of: ended, and reaped when it is ours (the test is
// the subreaper of what its probes leave behind), at the end of the test.
class WatchedProcess {
public:
    explicit WatchedProcess(pid_t pid) : pid_(pid), pidfd_(openPidfd(pid)) {
        if (!pidfd_.valid()) {
            throw std::runtime_error("no pidfd for process " + std::to_string(pid));
        }
    }
    ~WatchedProcess() {
        killThroughPidfd(pidfd_.get());
        siginfo_t info{};
        ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED);
    }
    WatchedProcess(const WatchedProcess&) = delete;
    WatchedProcess& operator=(const WatchedProcess&) = delete;

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_.get(); }
    bool hasEnded() const { return processHasEnded(pidfd_.get()); }
    bool waitForEnd() const { return waitReadable(pidfd_.get()); }

private:
    pid_t pid_;
    OwnedFd pidfd_;
};

// A holder_probe copy driven over its standard input and output.
class ProbeProcess {
public:
    explicit ProbeProcess(const fs::path& program) {
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        const std::string path = program.string();
        char* const arguments[] = {const_cast<char*>(path.c_str()), nullptr};
        const pid_t pid = ::fork();
        if (pid < 0) {
            throw std::runtime_error("fork");
        }
        if (pid == 0) {
            ::dup2(toChild[0], STDIN_FILENO);
            ::dup2(fromChild[1], STDOUT_FILENO);
            ::execv(arguments[0], arguments);
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        input_.reset(toChild[1]);
        output_.reset(fromChild[0]);
        process_ = std::make_unique<WatchedProcess>(pid);
        // Once it answers it runs the probe: before, its program is still the test's.
        if (ask("pid") != std::to_string(pid)) {
            throw std::runtime_error("the probe did not start");
        }
    }

    pid_t pid() const { return process_->pid(); }
    int pidfd() const { return process_->pidfd(); }
    const WatchedProcess& process() const { return *process_; }

    // One command line; its answer line, empty when none came.
    std::string ask(const std::string& command) {
        const std::string line = command + "\n";
        if (::write(input_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return {};
        }
        std::string answer;
        char c = 0;
        while (::read(output_.get(), &c, 1) == 1 && c != '\n') {
            answer += c;
        }
        return answer;
    }

private:
    OwnedFd input_;
    OwnedFd output_;
    std::unique_ptr<WatchedProcess> process_;
};

std::vector<pid_t> pidsIn(const std::string& answer) {
    std::vector<pid_t> pids;
    std::istringstream words(answer);
    for (pid_t pid = 0; words >> pid;) {
        pids.push_back(pid);
    }
    return pids;
}

std::vector<pid_t> sorted(std::vector<pid_t> pids) {
    std::sort(pids.begin(), pids.end());
    return pids;
}

// Twenty thousand, or what the descriptor limit leaves room for (without CAP_SYS_RESOURCE
// the hard limit cannot be raised).
std::string fillCommand() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t count = std::min<rlim_t>(20000, limit.rlim_max - 64);
    return "fill " + std::to_string(count) + " /dev/null";
}

class HolderSweepTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

    void SetUp() override {
        ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, 7)), 0)
            << "making a device node needs root";
        for (const fs::path& program : {program, otherProgram}) {
            fs::create_directories(program.parent_path());
            fs::copy_file(HOLDER_PROBE_PATH, program);
            fs::permissions(program, fs::perms(0755));
        }
    }

    std::string hold() const { return "hold " + node.string(); }
    std::string withNode(std::string command) const {
        if (const auto at = command.find("{node}"); at != std::string::npos) {
            command.replace(at, 6, node.string());
        }
        return command;
    }

    // Blocks the process and waits for the sweep's report.
    SweepReport sweepFor(const ProbeProcess& blocked) {
        EXPECT_TRUE(
            sweeper.sweep(sweepRequestFor(blocked.pid(), blocked.pidfd(), guarded, ::getuid())));
        EXPECT_TRUE(waitReadable(sweeper.readyFd()));
        std::vector<SweepReport> reports = sweeper.takeReports();
        EXPECT_EQ(reports.size(), 1u);
        return reports.empty() ? SweepReport{} : std::move(reports.front());
    }

    TemporaryDirectory folder;
    const fs::path node = folder / "camera";  // /dev/full's number
    // Two copies of the probe: two programs.
    const fs::path program = folder / "blocked" / "holder_probe";
    const fs::path otherProgram = folder / "other" / "holder_probe";
    const std::vector<DeviceNumber> guarded{{81, 250}, {1, 7}};
    HolderSweep sweeper;
};

// Who the blocked process and one more process are, and what the sweep must do to the one.
enum class Subject { Blocked, SameProgram, OtherProgram };

struct HolderCase {
    const char* name;
    Subject subject;
    std::vector<std::string> commands;  // "{node}" stands for the guarded node
    bool blockedEndsFirst;              // the blocked process ends before the sweep runs
    bool ended;
    std::size_t tablesScanned;  // over the blocked process and a subject of its program
};

const HolderCase kHolderCases[] = {
    {"BlockedHolder", Subject::Blocked, {"hold {node}"}, false, true, 1},
    // Four threads share the process's table and add no scan; the one that unshared adds one.
    {"BlockedHolderInThreadWithOwnTable",
     Subject::Blocked,
     {"threads 4", "own-table-thread {node}"},
     false,
     true,
     2},
    {"BlockedWithoutNode", Subject::Blocked, {"threads 4", "own-table-thread"}, false, false, 2},
    {"SameProgramHolder", Subject::SameProgram, {"hold {node}"}, false, true, 2},
    {"SameProgramHolderInThreadWithOwnTable",
     Subject::SameProgram,
     {"own-table-thread {node}"},
     false,
     true,
     3},
    {"SameProgramWithoutNode", Subject::SameProgram, {"threads 4"}, false, false, 2},
    // Not even looked at: no table of it is read.
    {"OtherProgramHolder", Subject::OtherProgram, {"hold {node}"}, false, false, 1},
    // Its program still leads to the holders of a blocked process that has ended.
    {"SameProgramHolderOfEndedBlocked", Subject::SameProgram, {"hold {node}"}, true, true, 1},
};

class HolderCaseTest : public HolderSweepTest, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(HolderCaseTest, EndsTheHoldersOfTheBlockedProgramOnly) {
    const HolderCase& holderCase = GetParam();
    ProbeProcess blocked(program);
    std::unique_ptr<ProbeProcess> other;
    if (holderCase.subject != Subject::Blocked) {
        other = std::make_unique<ProbeProcess>(
            holderCase.subject == Subject::SameProgram ? program : otherProgram);
    }
    ProbeProcess& subject = other ? *other : blocked;
    for (const std::string& command : holderCase.commands) {
        ASSERT_EQ(subject.ask(withNode(command)), "ok") << command;
    }
    SweepRequest request = sweepRequestFor(blocked.pid(), blocked.pidfd(), guarded, ::getuid());
    if (holderCase.blockedEndsFirst) {
        ASSERT_TRUE(killThroughPidfd(blocked.pidfd()));
        ASSERT_TRUE(blocked.process().waitForEnd());
    }
    ASSERT_TRUE(sweeper.sweep(std::move(request)));
    ASSERT_TRUE(waitReadable(sweeper.readyFd()));
    const std::vector<SweepReport> reports = sweeper.takeReports();
    ASSERT_EQ(reports.size(), 1u);
    const SweepReport& report = reports.front();

    EXPECT_EQ(report.process, blocked.pid());
    EXPECT_EQ(report.ended,
              holderCase.ended ? std::vector<pid_t>{subject.pid()} : std::vector<pid_t>{});
    EXPECT_TRUE(report.notEnded.empty());
    EXPECT_EQ(report.tablesScanned, holderCase.tablesScanned);
    EXPECT_FALSE(report.stopped);
    EXPECT_EQ(report.lines.size(), report.ended.size());
    if (holderCase.ended && !report.ended.empty()) {
        EXPECT_TRUE(subject.process().waitForEnd());
    } else {
        EXPECT_FALSE(subject.process().hasEnded());
    }
    if (!holderCase.blockedEndsFirst && other) {
        EXPECT_FALSE(blocked.process().hasEnded());
    }
}

INSTANTIATE_TEST_SUITE_P(Holders, HolderCaseTest, ::testing::ValuesIn(kHolderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The blocked process, a child that inherited its descriptor and a chain of descendants that
// execute another program are ended; a child without the node, an unrelated process of that
// other program holding the same node and one of the blocked program without it live on.
TEST_F(HolderSweepTest, EndsTheBlockedProcessAndItsDescendantsThatHold) {
    ProbeProcess blocked(program);
    ProbeProcess otherHolder(otherProgram);
    ProbeProcess sameProgramIdle(program);
    ASSERT_EQ(blocked.ask(hold()), "ok");
    ASSERT_EQ(otherHolder.ask(hold()), "ok");
    const WatchedProcess holdingChild(std::stoi(blocked.ask("fork keep")));
    const WatchedProcess bareChild(std::stoi(blocked.ask("fork close")));
    // The chain's first member is ended before its child is looked at: the child is found by
    // the parents read before anything was ended, not by the one it has by then.
    const std::vector<pid_t> chainIds =
        pidsIn(blocked.ask("chain 3 " + node.string() + " " + otherProgram.string()));
    ASSERT_EQ(chainIds.size(), 3u);
    std::vector<std::unique_ptr<WatchedProcess>> chain;
    for (const pid_t member : chainIds) {
        chain.push_back(std::make_unique<WatchedProcess>(member));
    }

    const SweepReport report = sweepFor(blocked);

    std::vector<pid_t> expected{blocked.pid(), holdingChild.pid()};
    expected.insert(expected.end(), chainIds.begin(), chainIds.end());
    EXPECT_EQ(sorted(report.ended), sorted(expected));
    EXPECT_TRUE(report.notEnded.empty());
    // Waited for only where the report is right, so that a wrong one fails at once.
    if (sorted(report.ended) == sorted(expected)) {
        EXPECT_TRUE(blocked.process().waitForEnd());
        EXPECT_TRUE(holdingChild.waitForEnd());
        for (const auto& member : chain) {
            EXPECT_TRUE(member->waitForEnd()) << member->pid();
        }
    }
    EXPECT_FALSE(bareChild.hasEnded());
    EXPECT_FALSE(otherHolder.process().hasEnded());
    EXPECT_FALSE(sameProgramIdle.process().hasEnded());

    ASSERT_EQ(report.lines.size(), expected.size());
    const std::string blockedLine = "process " + std::to_string(blocked.pid()) + " (" +
                                    program.string() + ") held a camera open and was ended";
    EXPECT_NE(std::find(report.lines.begin(), report.lines.end(), blockedLine), report.lines.end());
}

// A hundred threads over one table of twenty thousand descriptors: the table is read once,
// whether the guarded node comes last in it or in a thread of its own started after them all.
struct ManyThreadsCase {
    const char* name;
    std::vector<std::string> commands;  // after the table is filled; "{node}" as above
    std::size_t tablesScanned;
};

const ManyThreadsCase kManyThreadsCases[] = {
    {"GuardedLastInSharedTable", {"hold {node}", "threads 99"}, 1},
    {"GuardedInLaterThreadWithOwnTable", {"threads 99", "own-table-thread {node}"}, 2},
};

class ManyThreadsTest : public HolderSweepTest,
                        public ::testing::WithParamInterface<ManyThreadsCase> {};

TEST_P(ManyThreadsTest, ReadsATableSharedByManyThreadsOnce) {
    ProbeProcess blocked(program);
    ASSERT_EQ(blocked.ask(fillCommand()), "ok");
    for (const std::string& command : GetParam().commands) {
        ASSERT_EQ(blocked.ask(withNode(command)), "ok") << command;
    }

    const SweepReport report = sweepFor(blocked);

    ASSERT_EQ(report.ended, std::vector<pid_t>{blocked.pid()});
    EXPECT_EQ(report.tablesScanned, GetParam().tablesScanned);
    EXPECT_TRUE(blocked.process().waitForEnd());
}

INSTANTIATE_TEST_SUITE_P(Tables, ManyThreadsTest, ::testing::ValuesIn(kManyThreadsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HolderSweepTest, LogLinesNameEachEndedHolder) {
    ProbeProcess blocked(program);
    ProbeProcess sameProgramHolder(program);
    ASSERT_EQ(blocked.ask(hold()), "ok");
    ASSERT_EQ(sameProgramHolder.ask(hold()), "ok");
    ASSERT_TRUE(
        sweeper.sweep(sweepRequestFor(blocked.pid(), blocked.pidfd(), guarded, ::getuid())));
    ASSERT_TRUE(waitReadable(sweeper.readyFd()));

    std::vector<std::string> lines = sweeper.takeResults();
    std::sort(lines.begin(), lines.end());
    const auto name = [this](pid_t pid) {
        return "process " + std::to_string(pid) + " (" + program.string() + ")";
    };
    std::vector<std::string> expected{
        name(blocked.pid()) + " held a camera open and was ended",
        name(sameProgramHolder.pid()) + ", of the program of blocked process " +
            std::to_string(blocked.pid()) + ", held a camera open and was ended"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    // Taken: nothing is announced any more.
    pollfd ready{sweeper.readyFd(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 0), 0);
}

// A Block reaches only its user's processes: the blocked process is ended, a holder of the
// same program that runs as another user than the blocked entry's is not.
TEST_F(HolderSweepTest, LeavesHoldersOfAnotherUserAlone) {
    ProbeProcess blocked(program);
    ProbeProcess sameProgramHolder(program);
    ASSERT_EQ(blocked.ask(hold()), "ok");
    ASSERT_EQ(sameProgramHolder.ask(hold()), "ok");
    // The entry is another user's than the holder's (the probes run as this test's user).
    const uid_t entryUser = ::getuid() == 0 ? 65534 : 0;
    ASSERT_TRUE(sweeper.sweep(sweepRequestFor(blocked.pid(), blocked.pidfd(), guarded, entryUser)));
    ASSERT_TRUE(waitReadable(sweeper.readyFd()));
    const std::vector<SweepReport> reports = sweeper.takeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.front().ended, std::vector<pid_t>{blocked.pid()});
    EXPECT_TRUE(blocked.process().waitForEnd());
    EXPECT_FALSE(sameProgramHolder.process().hasEnded());
}

// Requests waiting, under way or not taken are bounded; taking them makes room again.
TEST_F(HolderSweepTest, RefusesRequestsPastTheBoundUntilReportsAreTaken) {
    ProbeProcess blocked(program);
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < HolderSweep::kMaxPendingSweeps + 10; ++i) {
        accepted +=
            sweeper.sweep(sweepRequestFor(blocked.pid(), blocked.pidfd(), guarded, ::getuid())) ? 1
                                                                                                : 0;
    }
    EXPECT_EQ(accepted, HolderSweep::kMaxPendingSweeps);

    std::size_t reported = 0;
    while (reported < accepted && waitReadable(sweeper.readyFd())) {
        reported += sweeper.takeReports().size();
    }
    EXPECT_EQ(reported, accepted);
    EXPECT_TRUE(
        sweeper.sweep(sweepRequestFor(blocked.pid(), blocked.pidfd(), guarded, ::getuid())));
}

std::size_t openDescriptorCount() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A sweeper that goes with requests waiting and under way stops its worker and closes every
// descriptor it took.
TEST_F(HolderSweepTest, EndingTheSweeperWithRequestsWaitingLeavesNoDescriptor) {
    ProbeProcess blocked(program);
    ASSERT_EQ(blocked.ask(fillCommand()), "ok");
    const std::size_t before = openDescriptorCount();
    {
        HolderSweep sweeper;
        for (int i = 0; i < 8; ++i) {
            ASSERT_TRUE(sweeper.sweep(
                sweepRequestFor(blocked.pid(), blocked.pidfd(), guarded, ::getuid())));
        }
    }
    EXPECT_EQ(openDescriptorCount(), before);
    EXPECT_FALSE(blocked.process().hasEnded());
}

}  // namespace
