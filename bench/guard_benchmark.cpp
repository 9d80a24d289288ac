// What the kernel guard costs an open: an open and close of a guarded node by a process the
// guard allows, against the same open with no guard in the way (the floor), and an open of
// another device under the guard (what every other device open on the machine pays once
// tarqd guards the cgroup v2 root). Run as root; the guard is attached to a cgroup of the
// benchmark's own. Floor and guarded opens alternate within every iteration (the process
// leaves and enters the cgroup between blocks), so that both see the same machine; each block
// is timed on the wall clock and in CPU time, and the counters give the ratios of one run.
// The floor is unguarded only while no tarqd guards this machine.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "cgroup_root.h"
#include "device_guard.h"
#include "temporary_directory.h"

namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
}

// Two nodes with /dev/full's and /dev/zero's numbers; the first is the guarded one.
struct Nodes {
    Nodes() {
        guarded = directory / "guarded";
        other = directory / "other";
        made = ::mknod(guarded.c_str(), S_IFCHR | 0600, ::makedev(1, 7)) == 0 &&
               ::mknod(other.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0;
    }
    TemporaryDirectory directory;
    fs::path guarded;
    fs::path other;
    bool made = false;
};

// The guard attached to a fresh cgroup that this process can enter and leave, with an Allow
// verdict for this process, given only after the guard refused its first open.
class GuardedCgroup {
public:
    explicit GuardedCgroup(const fs::path& guardedNode) {
        const auto mount = findCgroup2Mount(readText("/proc/self/mountinfo"));
        if (!mount) {
            error_ = "no cgroup v2 hierarchy is mounted";
            return;
        }
        // "0::/path" names this process's cgroup in the v2 hierarchy.
        const std::string self = readText("/proc/self/cgroup");
        const std::size_t start = self.find("0::");
        const std::string own = self.substr(start + 3, self.find('\n', start) - start - 3);
        home_ = fs::path(*mount) / fs::path(own).relative_path();
        path_ = fs::path(*mount) / ("camwarden-bench-" + std::to_string(::getpid()));
        if (::mkdir(path_.c_str(), 0755) != 0) {
            error_ = "cannot make " + path_.string() + ": " + std::strerror(errno);
            path_.clear();
            return;
        }
        guard_ = DeviceGuard::load(0, error_);
        std::string ignored;
        const int cgroup = guard_ ? openCgroup(path_.string(), ignored) : -1;
        if (!guard_ || cgroup < 0 || !guard_->attach(cgroup, error_)) {
            ::close(cgroup);
            guard_.reset();
            return;
        }
        ::close(cgroup);
        guard_->setGuardedDevices({{1, 7}});
        if (!enter()) {
            error_ = "cannot enter " + path_.string();
            return;
        }
        inForce_ = allowAfterRefusal(guardedNode);
    }

    ~GuardedCgroup() {
        leave();
        guard_.reset();
        if (!path_.empty()) {
            ::rmdir(path_.c_str());
        }
    }

    bool enter() { return inside_ = writeText(path_ / "cgroup.procs", std::to_string(::getpid())); }
    void leave() {
        if (inside_) {
            writeText(home_ / "cgroup.procs", std::to_string(::getpid()));
            inside_ = false;
        }
    }

    // Empty when the guard is in force: it refused this process and now allows it.
    std::string error() const { return inForce_ ? std::string() : error_ + " "; }

private:
    bool allowAfterRefusal(const fs::path& node) {
        const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            error_ = "the guard let an undecided open through";
            return false;
        }
        std::optional<FirstRequest> mine;
        guard_->takeFirstRequests([&](const FirstRequest& request) {
            if (request.process == ::getpid()) {
                mine = request;
            }
        });
        if (!mine || !guard_->setVerdict(mine->process, mine->image, Verdict::Allow)) {
            error_ = "the guard did not report the refused open";
            return false;
        }
        return true;
    }

    fs::path home_;
    fs::path path_;
    std::unique_ptr<DeviceGuard> guard_;
    std::string error_;
    bool inside_ = false;
    bool inForce_ = false;
};

struct Cost {
    double wallNs = 0;
    double cpuNs = 0;
};

double nowNs(clockid_t clock) {
    timespec time{};
    ::clock_gettime(clock, &time);
    return static_cast<double>(time.tv_sec) * 1e9 + static_cast<double>(time.tv_nsec);
}

// opens of node, each closed again; false when one failed.
bool timeOpens(const fs::path& node, int opens, Cost& total) {
    const double wall = nowNs(CLOCK_MONOTONIC);
    const double cpu = nowNs(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < opens; ++i) {
        const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        ::close(fd);
    }
    total.cpuNs += nowNs(CLOCK_PROCESS_CPUTIME_ID) - cpu;
    total.wallNs += nowNs(CLOCK_MONOTONIC) - wall;
    return true;
}

constexpr int kOpensPerBlock = 2000;

// Every iteration: a block of unguarded opens, then the same under the guard; the iteration's
// time is the guarded block's. Counters are per open.
void BM_AllowedOpenAgainstTheFloor(benchmark::State& state, bool otherDevice) {
    Nodes nodes;
    if (!nodes.made) {
        state.SkipWithError("mknod failed: run as root");
        return;
    }
    GuardedCgroup guarded(nodes.guarded);
    if (!guarded.error().empty()) {
        state.SkipWithError(("no guard: " + guarded.error()).c_str());
        return;
    }
    const fs::path& node = otherDevice ? nodes.other : nodes.guarded;
    Cost floor;
    Cost guardedCost;
    for (auto _ : state) {
        guarded.leave();
        const bool floorOpened = timeOpens(node, kOpensPerBlock, floor);
        guarded.enter();
        const double before = guardedCost.wallNs;
        if (!floorOpened || !timeOpens(node, kOpensPerBlock, guardedCost)) {
            state.SkipWithError(("open: " + std::string(std::strerror(errno))).c_str());
            return;
        }
        state.SetIterationTime((guardedCost.wallNs - before) / 1e9);
    }
    const double opens = static_cast<double>(state.iterations()) * kOpensPerBlock;
    state.counters["floor_wall_ns"] = floor.wallNs / opens;
    state.counters["floor_cpu_ns"] = floor.cpuNs / opens;
    state.counters["guarded_wall_ns"] = guardedCost.wallNs / opens;
    state.counters["guarded_cpu_ns"] = guardedCost.cpuNs / opens;
    state.counters["wall_ratio"] = guardedCost.wallNs / floor.wallNs;
    state.counters["cpu_ratio"] = guardedCost.cpuNs / floor.cpuNs;
}

BENCHMARK_CAPTURE(BM_AllowedOpenAgainstTheFloor, guarded_node, false)->UseManualTime();
BENCHMARK_CAPTURE(BM_AllowedOpenAgainstTheFloor, other_device, true)->UseManualTime();

}  // namespace
