// The controller's poll against the real protocol server with real processes, every one
// of them running a whitelisted program, so no prompt is shown. Beside it the floor: the
// same exchanges and process queries without any decision.
//
// Prints, at the end, the cost per driver entry of each case and the ratio of the repeat
// poll to the floor.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <QApplication>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "access_controller.h"
#include "device_filter_store_linux.h"
#include "embedded_images.h"
#include "filter_exchange.h"
#include "pelk.h"
#include "process_identity.h"
#include "protocol_server_fixture.h"
#include "systemd_service_manager.h"
#include "temporary_directory.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// N processes running M listed programs (each program a hard link to one copy of sleep,
// so that ten thousand programs cost no disk), M whitelisted records, the server
// listing the N processes.
class PollScene {
public:
    PollScene(int entries, int listed) {
        const fs::path programs = directory / "programs";
        fs::create_directories(programs);
        const fs::path original = programs / "sleep";
        fs::copy_file("/bin/sleep", original);
        for (int i = 0; i < listed; ++i) {
            fs::create_hard_link(original, programPath(i));
        }
        fillDatabase(listed);

        server = std::make_unique<ProtocolServerFixture>(socketPath());
        for (int j = 0; j < entries; ++j) {
            const std::string path = programPath(j % listed).string();
            char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("600"), nullptr};
            pid_t pid = -1;
            if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) == 0) {
                children.push_back(pid);
                server->addEntry(pid);
            }
        }

        window = std::make_unique<CPelk>("/nonexistent", makeControlDevice(socketPath()));
        controller = std::make_unique<CAccessController>(
            window.get(),
            ControllerSystem{makeControlDevice(socketPath()), directory.path().string(),
                             std::make_unique<SystemdServiceManager>(directory / "systemd"),
                             std::make_unique<SysfsDeviceFilterStore>(directory / "sys",
                                                                      directory / "lists")});
        window->controller = controller.get();
        controller->openStore();
    }

    ~PollScene() {
        for (const pid_t pid : children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Forgets the processes seen, as before the first poll of a run.
    void forgetProcesses() {
        controller->runSql("update tblprocess set procid=-1;", CAccessController::RowTarget::None);
        controller->loadLists();
    }

    std::string socketPath() const { return (directory / "driver").string(); }
    fs::path programPath(int i) const { return directory / "programs" / ("program " + std::to_string(i)); }

    TemporaryDirectory directory;
    std::unique_ptr<ProtocolServerFixture> server;
    std::vector<pid_t> children;
    std::unique_ptr<CPelk> window;
    std::unique_ptr<CAccessController> controller;

private:
    void fillDatabase(int listed) {
        fs::create_directories(directory / "morvane");
        sqlite3* db = nullptr;
        sqlite3_open((directory / "morvane" / "morvane.db").c_str(), &db);
        sqlite3_exec(db,
                     "CREATE TABLE tblprocess(path TEXT,status INT,irpcount INT,procid INT,"
                     "messagecount INT);CREATE TABLE tblapplication(installstatus INT);"
                     "insert into tblapplication values(1);BEGIN;",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "insert into tblprocess values(?,1,0,-1,1);", -1, &insert, nullptr);
        for (int i = 0; i < listed; ++i) {
            const std::string path = programPath(i).string();
            sqlite3_bind_text(insert, 1, path.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
};

// One scene per case, kept for the case's repetitions.
PollScene& scene(int entries, int listed) {
    static std::pair<int, int> current;
    static std::unique_ptr<PollScene> kept;
    if (!kept || current != std::pair{entries, listed}) {
        kept.reset();  // one set of processes at a time
        kept = std::make_unique<PollScene>(entries, listed);
        current = {entries, listed};
    }
    return *kept;
}

void perEntry(benchmark::State& state, int entries) {
    state.counters["entries"] = entries;
    state.SetItemsProcessed(state.iterations() * entries);
}

void BM_FirstPoll(benchmark::State& state) {
    PollScene& s = scene(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        state.PauseTiming();
        s.forgetProcesses();
        state.ResumeTiming();
        s.controller->pollDriver();
    }
    perEntry(state, static_cast<int>(state.range(0)));
}

void BM_RepeatPoll(benchmark::State& state) {
    PollScene& s = scene(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    s.controller->pollDriver();
    for (auto _ : state) {
        s.controller->pollDriver();
    }
    perEntry(state, static_cast<int>(state.range(0)));
}

// The same exchanges and process queries as a poll, and nothing else.
void BM_Floor(benchmark::State& state) {
    PollScene& s = scene(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    auto device = makeControlDevice(s.socketPath());
    PacketBuffer buffer{};
    for (auto _ : state) {
        exchangePacket(*device, buffer, CountEntries, 0, 0);
        const std::uint32_t count = buffer.packet.result;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (exchangePacket(*device, buffer, ReadEntry, 0, i)) {
                const auto pid = static_cast<std::int32_t>(buffer.packet.result);
                benchmark::DoNotOptimize(processImagePath(pid));
                exchangePacket(*device, buffer, Allow, pid, 0);
            }
        }
    }
    perEntry(state, static_cast<int>(state.range(0)));
}

void cases(benchmark::internal::Benchmark* b) {
    for (const int entries : {100, 1000}) {
        for (const int listed : {10, 1000, 10000}) {
            b->Args({entries, listed});
        }
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Floor)->Apply(cases);
BENCHMARK(BM_FirstPoll)->Apply(cases)->Iterations(3);
BENCHMARK(BM_RepeatPoll)->Apply(cases);

// Keeps each run's time per entry so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            std::string name = run.benchmark_name();
            if (const auto at = name.find("/iterations:"); at != std::string::npos) {
                name.erase(at, name.find('/', at + 1) - at);
            }
            perEntryMicros[name] =
                run.GetAdjustedRealTime() * 1000.0 / run.counters.at("entries").value;
        }
    }
    std::map<std::string, double> perEntryMicros;
};

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    registerEmbeddedImages();
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-28s %12s %12s %12s %8s\n", "entries/listed", "floor us", "first us",
                "repeat us", "ratio");
    for (const auto& [name, floor] : reporter.perEntryMicros) {
        if (name.rfind("BM_Floor/", 0) != 0) {
            continue;
        }
        const std::string args = name.substr(9);
        const auto find = [&](const std::string& prefix) {
            for (const auto& [other, micros] : reporter.perEntryMicros) {
                if (other.rfind(prefix + args, 0) == 0) {
                    return micros;
                }
            }
            return 0.0;
        };
        const double repeat = find("BM_RepeatPoll/");
        std::printf("%-28s %12.2f %12.2f %12.2f %8.2f\n", args.c_str(), floor,
                    find("BM_FirstPoll/"), repeat, repeat / floor);
    }
    benchmark::Shutdown();
}
