// What the kernel guard costs an open: an open and close of a guarded node by a process the
// guard allows, against the same open with no program attached (the floor), and an open of
// another device while the guard is attached (what every other device open on the machine
// pays once tarqd guards the cgroup v2 root). Run as root; the guard is attached to a cgroup
// of the benchmark's own, which the benchmark enters for the timed loop and leaves again.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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

// The guard attached to a fresh cgroup that this process is in while it lives, with an
// Allow verdict for this process.
class GuardedCgroup {
public:
    GuardedCgroup() {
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
        guard_->setVerdict(::getpid(), Verdict::Allow);
        entered_ = writeText(path_ / "cgroup.procs", std::to_string(::getpid()));
    }

    ~GuardedCgroup() {
        if (entered_) {
            writeText(home_ / "cgroup.procs", std::to_string(::getpid()));
        }
        guard_.reset();
        if (!path_.empty()) {
            ::rmdir(path_.c_str());
        }
    }

    // Empty when the guard is attached and this process runs under it.
    std::string error() const { return entered_ ? std::string() : error_ + " "; }

private:
    fs::path home_;
    fs::path path_;
    std::unique_ptr<DeviceGuard> guard_;
    std::string error_;
    bool entered_ = false;
};

void openAndClose(benchmark::State& state, const fs::path& node) {
    for (auto _ : state) {
        const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            state.SkipWithError(("open: " + std::string(std::strerror(errno))).c_str());
            return;
        }
        ::close(fd);
    }
}

void BM_OpenWithoutGuard(benchmark::State& state) {
    Nodes nodes;
    if (!nodes.made) {
        state.SkipWithError("mknod failed: run as root");
        return;
    }
    openAndClose(state, nodes.guarded);
}

void BM_OpenAllowedByGuard(benchmark::State& state) {
    Nodes nodes;
    GuardedCgroup guarded;
    if (!nodes.made || !guarded.error().empty()) {
        state.SkipWithError(("no guard: " + guarded.error()).c_str());
        return;
    }
    openAndClose(state, nodes.guarded);
}

void BM_OpenOfAnotherDeviceUnderGuard(benchmark::State& state) {
    Nodes nodes;
    GuardedCgroup guarded;
    if (!nodes.made || !guarded.error().empty()) {
        state.SkipWithError(("no guard: " + guarded.error()).c_str());
        return;
    }
    openAndClose(state, nodes.other);
}

BENCHMARK(BM_OpenWithoutGuard);
BENCHMARK(BM_OpenAllowedByGuard);
BENCHMARK(BM_OpenOfAnotherDeviceUnderGuard);

}  // namespace
