// How soon a camera request reaches the user, and what watching for requests costs while
// nothing happens. The real tarqd with its real guard on a cgroup of the benchmark's own, a
// fixture camera node, the real controller and window under the offscreen platform, and real
// processes opening the node. Run as root.
//   BM_RefusedOpenToPrompt: from an open that the guard refuses to the prompt shown, for
//     requests of programs nobody decided about yet; median and 95th percentile.
//   BM_AllowedOpenToInUse: from an open by a process of an allowed program to the tray's
//     "camera in use" state, the process holding the camera; median and 95th percentile.
//   BM_Idle: CPU time of camwarden and of tarqd while camwarden watches and nothing asks,
//     in percent of one core, and camwarden's wake-ups (its threads' voluntary switches) per
//     second.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "controller_thread.h"
#include "device_filter_store_linux.h"
#include "embedded_images.h"
#include "frm_settings.h"
#include "guard_test_support.h"
#include "modal_answerer.h"
#include "pelk.h"
#include "process_cpu.h"
#include "systemd_service_manager.h"
#include "temporary_directory.h"
#include "window_controls.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Notes when a prompt is shown.
class PromptSpy : public QObject {
public:
    std::optional<Clock::time_point> shownAt;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && dynamic_cast<CFrmSettings*>(watched) != nullptr) {
            shownAt = Clock::now();
        }
        return false;
    }
};

// tarqd guarding a fixture camera for the cgroup, and camwarden watching it.
struct LiveSetup {
    LiveSetup() {
        if (!cgroup.made()) {
            error = "no test cgroup: run as root with a cgroup v2 hierarchy";
            return;
        }
        node = cameras.add("video0", {1, 7});
        cameras.setList("video0", "UpperFilters", multiString({"tarq"}));
        if (!daemon.start()) {
            error = "tarqd did not start: " + daemon.log();
            return;
        }
        window = std::make_unique<CPelk>("/nonexistent", makeControlDevice(socketPath()));
        ControllerSystem system{
            makeControlDevice(socketPath()), directory.path().string(),
            std::make_unique<SystemdServiceManager>(directory / "systemd"),
            std::make_unique<SysfsDeviceFilterStore>(directory / "sys", directory / "lists"),
            makeControlDevice(socketPath(), kDriverWatchTimeout)};
        system.eventDevice = makeControlDevice(socketPath(), kDriverWatchTimeout);
        // As in the program: the controller on a thread of its own.
        controller = std::make_unique<ControllerThread>(window.get(), std::move(system));
        connectWindowToController(
            *window, [this](ControllerThread::Work work) { controller->post(std::move(work)); });
        controller->post([](CAccessController& access) {
            access.openStore();
            access.watchDriver();
        });
    }

    std::string socketPath() const { return (directory / "control").string(); }

    TemporaryDirectory directory;
    TestCgroup cgroup;
    FixtureCameras cameras{directory / "fixture"};
    fs::path node;
    TarqdProcess daemon{
        socketPath(),
        {"--sys-root", cameras.sysRoot().string(), "--filter-lists", cameras.listRoot().string(),
         "--cgroup", cgroup.path().string(), "--dev", (directory / "fixture" / "dev").string()},
        directory / "tarqd.log"};
    std::unique_ptr<CPelk> window;
    std::unique_ptr<ControllerThread> controller;
    std::string error;
};

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[at];
}

void BM_RefusedOpenToPrompt(benchmark::State& state) {
    LiveSetup setup;
    if (!setup.error.empty()) {
        state.SkipWithError(setup.error.c_str());
        return;
    }
    PromptSpy spy;
    qApp->installEventFilter(&spy);
    std::vector<double> millis;
    int request = 0;
    for (auto _ : state) {
        Probe probe(setup.cgroup,
                    {.program = setup.directory / "bin" / ("app-" + std::to_string(request++))});
        ModalAnswerer answerer({ModalAnswerer::press("BLOCK"), ModalAnswerer::press("No")});
        spy.shownAt.reset();
        const auto asked = Clock::now();
        if (probe.ask("open " + setup.node.string()) != "EPERM" ||
            !runUntil([&] { return spy.shownAt.has_value(); }, std::chrono::seconds(10))) {
            state.SkipWithError("no prompt came");
            break;
        }
        const double latency =
            std::chrono::duration<double, std::milli>(*spy.shownAt - asked).count();
        millis.push_back(latency);
        state.SetIterationTime(latency / 1000);
        runUntil([&] { return answerer.finished(); }, std::chrono::seconds(10));
    }
    qApp->removeEventFilter(&spy);
    if (!millis.empty()) {
        state.counters["median_ms"] = percentile(millis, 0.5);
        state.counters["p95_ms"] = percentile(millis, 0.95);
        state.counters["max_ms"] = percentile(millis, 1.0);
    }
}

void BM_AllowedOpenToInUse(benchmark::State& state) {
    LiveSetup setup;
    if (!setup.error.empty()) {
        state.SkipWithError(setup.error.c_str());
        return;
    }
    const fs::path program = setup.directory / "bin" / "allowed";
    std::atomic<bool> listed = false;
    setup.controller->post(
        [&listed, path = QString::fromStdString(program.string())](CAccessController& access) {
            access.addToWhiteList(path, 0, 0);
            listed = true;
        });
    if (!runUntil([&] { return listed.load(); }, std::chrono::seconds(10))) {
        state.SkipWithError("the program could not be listed");
        return;
    }
    Probe probe(setup.cgroup, {.program = program});
    const std::string open = "open " + setup.node.string();
    probe.ask(open);  // refused and listed; the list lets the next one in
    if (!runUntil([&] { return probe.ask(open) == "ok"; }, std::chrono::seconds(10))) {
        state.SkipWithError("the allowed program was not let in");
        return;
    }
    CPelk& window = *setup.window;
    std::vector<double> millis;
    for (auto _ : state) {
        if (!runUntil([&] { return !window.trayShowsCameraInUse(); }, std::chrono::seconds(10))) {
            state.SkipWithError("the camera stayed in use");
            break;
        }
        const auto opened = Clock::now();
        if (probe.ask("hold " + setup.node.string()) != "ok" ||
            !runUntil([&] { return window.trayShowsCameraInUse(); }, std::chrono::seconds(10))) {
            state.SkipWithError("the tray did not show the camera in use");
            break;
        }
        const double latency =
            std::chrono::duration<double, std::milli>(Clock::now() - opened).count();
        millis.push_back(latency);
        state.SetIterationTime(latency / 1000);
        probe.ask("release");
    }
    if (!millis.empty()) {
        state.counters["median_ms"] = percentile(millis, 0.5);
        state.counters["p95_ms"] = percentile(millis, 0.95);
        state.counters["max_ms"] = percentile(millis, 1.0);
    }
}

struct OwnUsage {
    double cpuSeconds;
    long wakeUps;  // voluntary switches of all threads: each is a sleep ended by a wake-up
};

OwnUsage ownUsage() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw};
}

void BM_Idle(benchmark::State& state) {
    LiveSetup setup;
    if (!setup.error.empty()) {
        state.SkipWithError(setup.error.c_str());
        return;
    }
    const std::chrono::seconds idle(state.range(0));
    // A real event loop that sleeps until something happens, as the program's own does.
    const auto idleFor = [](std::chrono::milliseconds time) {
        QEventLoop loop;
        QTimer::singleShot(time, &loop, &QEventLoop::quit);
        loop.exec();
    };
    idleFor(std::chrono::seconds(1));  // settled
    for (auto _ : state) {
        const OwnUsage ownBefore = ownUsage();
        const double tarqdBefore = processCpuSeconds(setup.daemon.pid());
        const auto start = Clock::now();
        idleFor(idle);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const OwnUsage ownAfter = ownUsage();
        state.counters["camwarden_cpu_percent"] =
            100 * (ownAfter.cpuSeconds - ownBefore.cpuSeconds) / wall;
        state.counters["camwarden_wakeups_per_s"] =
            static_cast<double>(ownAfter.wakeUps - ownBefore.wakeUps) / wall;
        state.counters["tarqd_cpu_percent"] =
            100 * (processCpuSeconds(setup.daemon.pid()) - tarqdBefore) / wall;
        state.SetIterationTime(wall);
    }
}

BENCHMARK(BM_RefusedOpenToPrompt)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllowedOpenToInUse)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Idle)->Arg(60)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    registerEmbeddedImages();
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
