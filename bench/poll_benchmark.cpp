// The controller's poll against the real protocol server with real processes, each running
// a whitelisted program (so no prompt is shown), side by side with a floor: a plain C++
// client with none of the project's helpers that, per entry, sends one ReadEntry, reads
// /proc/PID/exe and sends one Allow over a raw socket, and does nothing else. Floor and poll
// take turns inside every iteration, so that both see the same machine.
//
// Scenes: many programs or a few with many processes each, announced or not yet announced
// (messagecount 0, the state of every program just accepted through a prompt), large lists,
// and the first poll after a start, when every program's process is new.
//
// Prints, at the end, the cost per driver entry of floor and poll and their ratio, as the
// median over --benchmark_repetitions (with its range) when there are several.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "access_controller.h"
#include "device_filter_store_linux.h"
#include "embedded_images.h"
#include "pelk.h"
#include "protocol_server_fixture.h"
#include "systemd_service_manager.h"
#include "temporary_directory.h"
#include "window_controls.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What a scene holds: `entries` processes in the driver's list running `programs` programs
// in turn, `listed` whitelisted programs in the database (the running ones among them),
// with `messagecount` in their rows.
struct SceneShape {
    int entries;
    int programs;
    int listed;
    int messagecount;
    auto operator<=>(const SceneShape&) const = default;
};

class PollScene {
public:
    explicit PollScene(const SceneShape& shape) {
        const fs::path programs = directory / "programs";
        fs::create_directories(programs);
        const fs::path original = programs / "sleep";
        fs::copy_file("/bin/sleep", original);
        // Hard links to one copy: ten thousand programs cost no disk.
        for (int i = 0; i < shape.listed; ++i) {
            fs::create_hard_link(original, programPath(i));
        }
        fillDatabase(shape);

        server = std::make_unique<ProtocolServerFixture>(socketPath());
        for (int j = 0; j < shape.entries; ++j) {
            const std::string path = programPath(j % shape.programs).string();
            char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("600"), nullptr};
            pid_t pid = -1;
            if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) == 0) {
                children.push_back(pid);
                server->addEntry(pid);
            }
        }

        settle();

        window = std::make_unique<CPelk>("/nonexistent", makeControlDevice(socketPath()));
        controller = std::make_unique<CAccessController>(
            window.get(),
            ControllerSystem{
                makeControlDevice(socketPath()), directory.path().string(),
                std::make_unique<SystemdServiceManager>(directory / "systemd"),
                std::make_unique<SysfsDeviceFilterStore>(directory / "sys", directory / "lists")});
        connectWindowToController(*window, *controller);
        controller->openStore();
    }

    ~PollScene() {
        for (const pid_t pid : children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Forgets the processes seen, as at the start of a run: the rows and the records.
    void forgetProcesses() {
        controller->runSql("update tblprocess set procid=-1;", CAccessController::RowTarget::None);
        controller->loadLists();
    }

    std::string socketPath() const { return (directory / "driver").string(); }

    TemporaryDirectory directory;  // on disk, as the installed database is
    std::unique_ptr<ProtocolServerFixture> server;
    std::vector<pid_t> children;
    std::unique_ptr<CPelk> window;
    std::unique_ptr<CAccessController> controller;

private:
    // Waits until every child sleeps: a thousand programs starting at once keep the machine
    // busy for a while, and neither floor nor poll should pay for that.
    void settle() const {
        for (const pid_t pid : children) {
            const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
            for (int attempt = 0; attempt < 1000; ++attempt) {
                std::ifstream in(stat);
                std::string line;
                std::getline(in, line);
                const auto state = line.rfind(')');
                if (state == std::string::npos || line.compare(state, 3, ") S") == 0) {
                    break;
                }
                ::usleep(1000);
            }
        }
    }

    fs::path programPath(int i) const {
        return directory / "programs" / ("program " + std::to_string(i));
    }

    void fillDatabase(const SceneShape& shape) {
        fs::create_directories(directory / "morvane");
        sqlite3* db = nullptr;
        sqlite3_open((directory / "morvane" / "morvane.db").c_str(), &db);
        sqlite3_exec(db,
                     "CREATE TABLE tblprocess(path TEXT,status INT,irpcount INT,procid INT,"
                     "messagecount INT);CREATE TABLE tblapplication(installstatus INT);"
                     "insert into tblapplication values(1);BEGIN;",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "insert into tblprocess values(?,1,0,-1,?);", -1, &insert, nullptr);
        for (int i = 0; i < shape.listed; ++i) {
            const std::string path = programPath(i).string();
            sqlite3_bind_text(insert, 1, path.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(insert, 2, shape.messagecount);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
};

// One scene at a time, kept for every benchmark and repetition that uses it.
PollScene& scene(const SceneShape& shape) {
    static SceneShape current{};
    static std::unique_ptr<PollScene> kept;
    if (!kept || current != shape) {
        kept.reset();
        kept = std::make_unique<PollScene>(shape);
        current = shape;
    }
    return *kept;
}

// The floor: the driver's list walked over a raw socket, with a readlink per entry.
class RawFloor {
public:
    explicit RawFloor(const std::string& socketPath) {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            std::perror("floor: connect");
        }
    }
    ~RawFloor() { ::close(fd_); }

    void walk() {
        const std::uint32_t count = exchange(100, 0, 0);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t pid = exchange(104, 0, i);
            char link[64];
            std::snprintf(link, sizeof link, "/proc/%u/exe", pid);
            char target[4096];
            benchmark::DoNotOptimize(::readlink(link, target, sizeof target));
            exchange(103, pid, 0);
        }
    }

private:
    // Sends one request and returns the answer's result word (little-endian words).
    std::uint32_t exchange(std::uint32_t command, std::uint32_t processId, std::uint32_t index) {
        unsigned char request[16] = {};
        const std::uint32_t words[] = {command, processId, index, 0};
        for (int w = 0; w < 4; ++w) {
            for (int b = 0; b < 4; ++b) {
                request[4 * w + b] = static_cast<unsigned char>(words[w] >> (8 * b));
            }
        }
        ::send(fd_, request, sizeof request, MSG_NOSIGNAL);
        unsigned char answer[5004];
        if (::recv(fd_, answer, sizeof answer, 0) < 24) {
            return 0;
        }
        return std::uint32_t{answer[12]} | std::uint32_t{answer[13]} << 8 |
               std::uint32_t{answer[14]} << 16 | std::uint32_t{answer[15]} << 24;
    }

    int fd_ = -1;
};

double secondsOf(const std::function<void()>& run) {
    const auto started = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - started).count();
}

SceneShape shapeOf(const benchmark::State& state) {
    return {static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
            static_cast<int>(state.range(2)), static_cast<int>(state.range(3))};
}

// Floor and poll in turn in every iteration; the poll's time is the iteration's.
void measure(benchmark::State& state, PollScene& s, const std::function<void()>& beforeEach) {
    RawFloor floor(s.socketPath());
    double floorSeconds = 0;
    double pollSeconds = 0;
    for (auto _ : state) {
        if (beforeEach) {
            beforeEach();
        }
        floorSeconds += secondsOf([&] { floor.walk(); });
        const double poll = secondsOf([&] { s.controller->pollDriver(); });
        pollSeconds += poll;
        state.SetIterationTime(poll);
    }
    const double entries = static_cast<double>(state.range(0));
    const double iterations = static_cast<double>(state.iterations());
    state.counters["floor_us"] = floorSeconds * 1e6 / iterations / entries;
    state.counters["poll_us"] = pollSeconds * 1e6 / iterations / entries;
    state.counters["ratio"] = pollSeconds / floorSeconds;
    state.counters["balloons"] = s.window->trayMessagesShown();
}

void BM_RepeatPoll(benchmark::State& state) {
    PollScene& s = scene(shapeOf(state));
    s.controller->pollDriver();  // the first poll of the run, not measured here
    measure(state, s, nullptr);
}

void BM_FirstPoll(benchmark::State& state) {
    PollScene& s = scene(shapeOf(state));
    // Untimed: the rows and records as at the start of a run.
    measure(state, s, [&] {
        state.PauseTiming();
        s.forgetProcesses();
        state.ResumeTiming();
    });
}

// entries, programs, listed, messagecount
BENCHMARK(BM_RepeatPoll)
    ->Args({1000, 1000, 1000, 1})  // every program announced
    ->Args({1000, 10, 10, 1})      // 100 processes per program
    ->Args({1000, 1000, 1000, 0})  // no program announced yet
    ->Args({100, 100, 100, 1})     // cost in entries ...
    ->Args({kMaxListedProcesses, kMaxListedProcesses, kMaxListedProcesses, 1})  // ... to the bound
    ->Args({1000, 1000, 10000, 1})                                              // a long list
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_FirstPoll)
    ->Args({1000, 1000, 1000, 1})
    ->Args({1000, 10, 10, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// Keeps every run's counters so that the table at the end can give medians.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    struct Figures {
        std::vector<double> floor, poll, ratio;
    };

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) {
                continue;
            }
            std::string name = run.run_name.str();
            if (const auto at = name.find("/manual_time"); at != std::string::npos) {
                name.erase(at);
            }
            Figures& figures = byName[name];
            figures.floor.push_back(run.counters.at("floor_us").value);
            figures.poll.push_back(run.counters.at("poll_us").value);
            figures.ratio.push_back(run.counters.at("ratio").value);
        }
    }

    std::map<std::string, Figures> byName;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    registerEmbeddedImages();
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-46s %10s %10s %8s %16s\n", "poll/entries/programs/listed/messagecount",
                "floor us", "poll us", "ratio", "ratio range");
    for (const auto& [name, figures] : reporter.byName) {
        const auto [low, high] = std::minmax_element(figures.ratio.begin(), figures.ratio.end());
        std::printf("%-46s %10.2f %10.2f %8.2f %7.2f - %6.2f\n", name.c_str(),
                    median(figures.floor), median(figures.poll), median(figures.ratio), *low,
                    *high);
    }
    std::printf(
        "(per driver entry; medians over %zu repetition(s))\n",
        reporter.byName.empty() ? std::size_t{0} : reporter.byName.begin()->second.ratio.size());
    benchmark::Shutdown();
}
