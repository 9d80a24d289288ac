// What tarqd costs and how soon it answers while others try to keep it busy. The real tarqd with
// its real guard on a cgroup of the benchmark's own and a fixture camera. Run as root.
//   BM_OpenCloseFlood/0: tarqd's CPU, in percent of one core, while a process opens a video
//     node in /dev for writing and closes it again as fast as it can (inotify on /dev);
//   BM_OpenCloseFlood/1: the same with the guarded node, refused to an undecided process;
//   BM_OpenCloseFlood/2: the same, allowed.
//   BM_CameraUsersFlood: tarqd's CPU, in percent of one core, while 10 allowed processes open
//     the guarded node and close it again as fast as they can, each open and close a use that
//     tarqd follows and writes to its history; how many begins and ends it told; and how long
//     after they are killed it says that nobody uses the camera.
//   BM_OpenToUseEvent: the time from an allowed process's open of the guarded node to the
//     subscriber's UseEvent that counts its use, and from its close to the one that counts none
//     (median and max over 50 uses).
//   BM_AnswerDuringBlock: a process with 100 threads sharing 100,000 descriptors (or as many as
//     the limits allow) holds the camera and is blocked; the time another client waits for
//     each answer while the Block is carried out (median and max), and the Block's length.

#include <benchmark/benchmark.h>
#include <fcntl.h>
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
#include <string>
#include <vector>

#include "filter_exchange.h"
#include "guard_test_support.h"
#include "process_cpu.h"
#include "temporary_directory.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// tarqd guarding one fixture camera for the cgroup.
struct DaemonSetup {
    // fixtureNodes: tarqd finds the guarded nodes among the fixture's, not in /dev.
    explicit DaemonSetup(bool fixtureNodes = false)
        : daemon{socketPath(), arguments(fixtureNodes), directory / "tarqd.log"} {
        if (!cgroup.made()) {
            error = "no test cgroup: run as root with a cgroup v2 hierarchy";
            return;
        }
        node = cameras.add("video0", {1, 7});
        cameras.setList("video0", "UpperFilters", multiString({"tarq"}));
        if (!daemon.start()) {
            error = "tarqd did not start:\n" + daemon.log();
        }
    }

    std::string socketPath() const { return (directory / "control").string(); }
    std::vector<std::string> arguments(bool fixtureNodes) const {
        std::vector<std::string> all{"--sys-root",     cameras.sysRoot().string(),
                                     "--filter-lists", cameras.listRoot().string(),
                                     "--cgroup",       cgroup.path().string()};
        if (fixtureNodes) {
            all.insert(all.end(), {"--dev", (directory / "fixture" / "dev").string()});
        }
        return all;
    }

    TemporaryDirectory directory;
    TestCgroup cgroup;
    FixtureCameras cameras{directory / "fixture"};
    fs::path node;
    TarqdProcess daemon;
    std::string error;
};

// A child that opens path (in the cgroup when one is given) and closes it again until killed.
// With a go pipe, it opens once and waits for a byte on it first (to be given a verdict).
pid_t startFlood(const fs::path& path, int flags, const fs::path& cgroup, int go = -1) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (!cgroup.empty()) {
            const int procs = ::open((cgroup / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
            if (procs < 0 || ::write(procs, "0", 1) != 1) {
                ::_exit(1);
            }
            ::close(procs);
        }
        if (go >= 0) {
            ::close(::open(path.c_str(), flags | O_CLOEXEC));
            char byte;
            if (::read(go, &byte, 1) != 1) {
                ::_exit(1);
            }
        }
        for (;;) {
            const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    return child;
}

void BM_OpenCloseFlood(benchmark::State& state) {
    DaemonSetup setup;
    if (!setup.error.empty()) {
        state.SkipWithError(setup.error.c_str());
        return;
    }
    const int kind = static_cast<int>(state.range(0));
    const fs::path devNode = "/dev/video-tarqd-bench-" + std::to_string(::getpid());
    fs::path target = setup.node;
    fs::path cgroup = setup.cgroup.path();
    int flags = O_RDONLY;
    if (kind == 0) {
        if (::mknod(devNode.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
            state.SkipWithError(std::strerror(errno));
            return;
        }
        target = devNode;
        cgroup.clear();
        flags = O_WRONLY;
    }
    const std::chrono::seconds length(2);
    for (auto _ : state) {
        int go[2] = {-1, -1};
        if (kind == 2 && ::pipe2(go, O_CLOEXEC) != 0) {
            state.SkipWithError(std::strerror(errno));
            return;
        }
        const pid_t flood = startFlood(target, flags, cgroup, go[0]);
        if (kind == 2) {
            // Allowed: its first open is listed, then it gets Allow and floods.
            auto device = makeControlDevice(setup.socketPath());
            PacketBuffer buffer{};
            waitFor([&] {
                return exchangePacket(*device, buffer, CountEntries, 0, 0) &&
                       buffer.packet.result == 1;
            });
            exchangePacket(*device, buffer, Allow, flood, 0);
            ::write(go[1], "g", 1);
            ::close(go[0]);
            ::close(go[1]);
        }
        const double before = processCpuSeconds(setup.daemon.pid());
        const auto start = Clock::now();
        while (Clock::now() - start < length) {
            ::usleep(10'000);
        }
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        state.counters["tarqd_cpu_percent"] =
            100 * (processCpuSeconds(setup.daemon.pid()) - before) / wall;
        ::kill(flood, SIGKILL);
        ::waitpid(flood, nullptr, 0);
    }
    ::unlink(devNode.c_str());
}
BENCHMARK(BM_OpenCloseFlood)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond);

void BM_CameraUsersFlood(benchmark::State& state) {
    constexpr int kFlooders = 10;
    DaemonSetup setup(true);
    if (!setup.error.empty()) {
        state.SkipWithError(setup.error.c_str());
        return;
    }
    const std::chrono::seconds length(3);
    for (auto _ : state) {
        // Each opens once (refused and listed), waits for its Allow, then floods.
        int go[2] = {-1, -1};
        if (::pipe2(go, O_CLOEXEC) != 0) {
            state.SkipWithError(std::strerror(errno));
            return;
        }
        std::vector<pid_t> flooders;
        for (int i = 0; i < kFlooders; ++i) {
            flooders.push_back(startFlood(setup.node, O_RDONLY, setup.cgroup.path(), go[0]));
        }
        auto device = makeControlDevice(setup.socketPath());
        PacketBuffer buffer{};
        waitFor([&] {
            return exchangePacket(*device, buffer, CountEntries, 0, 0) &&
                   buffer.packet.result == static_cast<std::uint32_t>(kFlooders);
        });
        for (std::uint32_t i = 0; i < kFlooders; ++i) {
            if (exchangePacket(*device, buffer, ReadEntry, 0, i)) {
                exchangePacket(*device, buffer, Allow,
                               static_cast<std::int32_t>(buffer.packet.result), i);
            }
        }
        const std::string bytes(kFlooders, 'g');
        ::write(go[1], bytes.data(), bytes.size());
        ::close(go[0]);
        ::close(go[1]);

        const double before = processCpuSeconds(setup.daemon.pid());
        const auto start = Clock::now();
        while (Clock::now() - start < length) {
            ::usleep(10'000);
        }
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        state.counters["tarqd_cpu_percent"] =
            100 * (processCpuSeconds(setup.daemon.pid()) - before) / wall;
        for (const pid_t flooder : flooders) {
            ::kill(flooder, SIGKILL);
            ::waitpid(flooder, nullptr, 0);
        }
        const auto stopped = Clock::now();
        waitFor([&] {
            return exchangePacket(*device, buffer, CountUses, 0, 0) && buffer.packet.result == 0;
        });
        state.counters["uses_ended_ms"] =
            std::chrono::duration<double, std::milli>(Clock::now() - stopped).count();
        state.counters["use_changes"] = buffer.packet.requestCount;
    }
}
BENCHMARK(BM_CameraUsersFlood)->Iterations(1)->Unit(benchmark::kSecond);

// A subscriber's connection: the next UseEvent's count of uses, or none within 5 s.
class UseEventReader {
public:
    explicit UseEventReader(const std::string& path)
        : fd_(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        std::byte request[kRequestSize]{};
        writeWord(request, 0, Subscribe);
        std::byte answer[kAnswerLimit];
        subscribed_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      ::send(fd_, request, sizeof request, MSG_NOSIGNAL) == sizeof request &&
                      ::recv(fd_, answer, sizeof answer, 0) == kAnswerSize;
    }
    ~UseEventReader() { ::close(fd_); }
    UseEventReader(const UseEventReader&) = delete;
    UseEventReader& operator=(const UseEventReader&) = delete;
    bool subscribed() const { return subscribed_; }

    bool waitForUses(std::uint32_t uses) {
        for (;;) {
            pollfd ready{fd_, POLLIN, 0};
            std::byte message[kAnswerLimit];
            if (::poll(&ready, 1, 5000) != 1 ||
                ::recv(fd_, message, sizeof message, 0) < static_cast<ssize_t>(kAnswerSize)) {
                return false;
            }
            if (readWord(message, 1) == UseEvent && readWord(message, 3) == uses) {
                return true;
            }
        }
    }

private:
    int fd_;
    bool subscribed_ = false;
};

void BM_OpenToUseEvent(benchmark::State& state) {
    DaemonSetup setup(true);
    if (!setup.error.empty()) {
        state.SkipWithError(setup.error.c_str());
        return;
    }
    UseEventReader events(setup.socketPath());
    Probe probe(setup.cgroup);
    auto gui = makeControlDevice(setup.socketPath());
    PacketBuffer buffer{};
    probe.ask("open " + setup.node.string());
    if (!events.subscribed() || !exchangePacket(*gui, buffer, Allow, probe.pid(), 0)) {
        state.SkipWithError("cannot subscribe or allow");
        return;
    }
    for (auto _ : state) {
        std::vector<double> opens;
        std::vector<double> closes;
        for (int i = 0; i < 50; ++i) {
            auto asked = Clock::now();
            probe.ask("hold " + setup.node.string());
            if (!events.waitForUses(1)) {
                state.SkipWithError("no use event");
                return;
            }
            opens.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
            asked = Clock::now();
            probe.ask("release");
            if (!events.waitForUses(0)) {
                state.SkipWithError("no end event");
                return;
            }
            closes.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        }
        std::sort(opens.begin(), opens.end());
        std::sort(closes.begin(), closes.end());
        state.counters["open_median_ms"] = opens[opens.size() / 2];
        state.counters["open_max_ms"] = opens.back();
        state.counters["close_median_ms"] = closes[closes.size() / 2];
        state.counters["close_max_ms"] = closes.back();
    }
}
BENCHMARK(BM_OpenToUseEvent)->Iterations(1)->Unit(benchmark::kSecond);

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_AnswerDuringBlock(benchmark::State& state) {
    DaemonSetup setup;
    if (!setup.error.empty()) {
        state.SkipWithError(setup.error.c_str());
        return;
    }
    const fs::path program = setup.directory / "bin" / "big";
    fs::create_directories(program.parent_path());
    fs::copy_file(HOLDER_PROBE_PATH, program);
    auto gui = makeControlDevice(setup.socketPath());
    auto other = makeControlDevice(setup.socketPath());
    PacketBuffer buffer{};
    PacketBuffer otherBuffer{};
    for (auto _ : state) {
        state.PauseTiming();
        Probe big(setup.cgroup, {.program = program});
        big.ask("hold " + setup.node.string());
        exchangePacket(*gui, buffer, CountEntries, 0, 0);
        const std::uint32_t index = buffer.packet.result - 1;
        exchangePacket(*gui, buffer, Allow, big.pid(), index);
        big.ask("hold " + setup.node.string());
        big.ask("fill 100000 /dev/null");
        big.ask("threads 100");
        big.ask("hold " + setup.node.string());
        state.ResumeTiming();

        const auto blockedAt = Clock::now();
        exchangePacket(*gui, buffer, Block, big.pid(), index);
        std::vector<double> answers;
        while (!big.hasEnded()) {
            const auto asked = Clock::now();
            exchangePacket(*other, otherBuffer, CountEntries, 0, 0);
            answers.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        }
        state.counters["block_ms"] =
            std::chrono::duration<double, std::milli>(Clock::now() - blockedAt).count();
        state.counters["answers"] = static_cast<double>(answers.size());
        state.counters["answer_median_ms"] = median(answers);
        state.counters["answer_max_ms"] =
            answers.empty() ? 0 : *std::max_element(answers.begin(), answers.end());
    }
}
BENCHMARK(BM_AnswerDuringBlock)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
