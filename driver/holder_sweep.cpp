#include "holder_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "open_devices.h"
#include "process_folder.h"
#include "process_handle_linux.h"
#include "process_owner_linux.h"

namespace {

// How many /proc entries are read between two looks at the stop token.
constexpr int kProcessesBetweenStopChecks = 64;

// Every process's parent and start time, read once before anything is ended: a process whose
// parent is ended first is reparented and would no longer be found through it.
std::map<pid_t, ProcessStat> readProcessTree(const std::stop_token& stop) {
    std::map<pid_t, ProcessStat> tree;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return tree;
    }
    int sinceStopCheck = 0;
    while (const dirent* entry = ::readdir(proc)) {
        if (++sinceStopCheck == kProcessesBetweenStopChecks) {
            sinceStopCheck = 0;
            if (stop.stop_requested()) {
                break;
            }
        }
        if (!isProcessId(entry->d_name)) {
            continue;
        }
        const std::string path = std::string(entry->d_name) + "/stat";
        if (const auto stat = readStat(::dirfd(proc), path.c_str())) {
            tree[static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10))] = *stat;
        }
    }
    ::closedir(proc);
    return tree;
}

// The blocked process and its descendants in the tree, each with its start time.
std::map<pid_t, std::uint64_t> familyOf(pid_t root, std::uint64_t rootStart,
                                        const std::map<pid_t, ProcessStat>& tree) {
    std::map<pid_t, std::uint64_t> family;
    const auto rootEntry = tree.find(root);
    if (rootEntry == tree.end() || rootEntry->second.start != rootStart) {
        return family;  // the id went to another process before the tree was read
    }
    std::multimap<pid_t, pid_t> children;
    for (const auto& [process, stat] : tree) {
        children.emplace(stat.parent, process);
    }
    std::vector<pid_t> toVisit{root};
    family[root] = rootStart;
    while (!toVisit.empty()) {
        const pid_t parent = toVisit.back();
        toVisit.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto child = first; child != last; ++child) {
            const ProcessStat& stat = tree.at(child->second);
            // The tree is not read at one instant: a parent id read after its process ended
            // and the id was given again names a process younger than the child.
            if (stat.start < family.at(parent) || family.contains(child->second)) {
                continue;
            }
            family[child->second] = stat.start;
            toVisit.push_back(child->second);
        }
    }
    return family;
}

std::optional<ProgramIdentity> programOf(int processDir) {
    // The file it runs, looked at without asking a network file system that may hang.
    struct statx info {};
    if (processDir < 0 || ::statx(processDir, "exe", AT_STATX_DONT_SYNC, STATX_INO, &info) != 0) {
        return std::nullopt;
    }
    return ProgramIdentity{makedev(info.stx_dev_major, info.stx_dev_minor),
                           static_cast<ino_t>(info.stx_ino)};
}

std::string programPathOf(int processDir) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t size = ::readlinkat(processDir, "exe", target.data(), target.size());
        if (size <= 0) {
            return "ended";
        }
        if (static_cast<std::size_t>(size) < target.size()) {
            target.resize(static_cast<std::size_t>(size));
            // The kernel marks a program file replaced (by an upgrade) or removed.
            constexpr std::string_view kReplaced = " (deleted)";
            if (target.ends_with(kReplaced)) {
                target.resize(target.size() - kReplaced.size());
            }
            return target;
        }
        target.resize(target.size() * 2);
    }
}

enum class Kinship { Blocked, Descendant, SameProgram, None };

std::string describeHolder(pid_t process, int processDir, Kinship kinship, pid_t blocked) {
    std::string text =
        "process " + std::to_string(process) + " (" + programPathOf(processDir) + ")";
    if (kinship == Kinship::Descendant) {
        text += ", started by blocked process " + std::to_string(blocked) + ",";
    } else if (kinship == Kinship::SameProgram) {
        text += ", of the program of blocked process " + std::to_string(blocked) + ",";
    }
    return text;
}

SweepReport sweepHolders(const SweepRequest& request, const std::stop_token& stop) {
    SweepReport report;
    report.process = request.process;
    if (request.devices.empty()) {
        return report;
    }
    // Who the blocked process is now; once it has ended its children went to another
    // parent and only its program still leads to them.
    std::optional<std::uint64_t> blockedStart;
    if (request.pidfd.valid()) {
        const OwnedFd folder = openProcessDir(request.process, request.pidfd.get());
        if (folder.valid()) {
            if (const auto stat = readStat(folder.get(), "stat")) {
                blockedStart = stat->start;
            }
        }
    }
    const std::map<pid_t, ProcessStat> tree = readProcessTree(stop);
    const std::map<pid_t, std::uint64_t> family =
        blockedStart ? familyOf(request.process, *blockedStart, tree)
                     : std::map<pid_t, std::uint64_t>{};
    const pid_t self = ::getpid();
    for (const auto& entry : tree) {
        const pid_t process = entry.first;
        if (stop.stop_requested()) {
            report.stopped = true;
            break;
        }
        const auto member = family.find(process);
        if (process == self || (member == family.end() && !request.program)) {
            continue;
        }
        // Checked only through a pidfd opened first: the process checked is the one ended.
        const OwnedFd pidfd(openPidfd(process));
        const OwnedFd folder = pidfd.valid() ? openProcessDir(process, pidfd.get()) : OwnedFd();
        if (!folder.valid()) {
            continue;
        }
        Kinship kinship = Kinship::None;
        if (member != family.end()) {
            const auto stat = readStat(folder.get(), "stat");
            if (stat && stat->start == member->second) {
                kinship = process == request.process ? Kinship::Blocked : Kinship::Descendant;
            }
        }
        if (kinship == Kinship::None && request.program &&
            programOf(folder.get()) == request.program) {
            kinship = Kinship::SameProgram;
        }
        if (kinship == Kinship::None) {
            continue;
        }
        // The blocked process is the entry decided about; the others only when they are its
        // user's, whatever user ids they changed to.
        if (kinship != Kinship::Blocked && queryRealUserAt(folder.get()) != request.user) {
            continue;
        }
        const HeldDeviceScan scan = scanHeldDevices(folder.get(), request.devices, stop);
        report.tablesScanned += scan.tablesScanned;
        if (scan.stopped) {
            report.stopped = true;
            break;
        }
        if (!scan.holds) {
            continue;
        }
        const std::string holder = describeHolder(process, folder.get(), kinship, request.process);
        if (killThroughPidfd(pidfd.get())) {
            report.ended.push_back(process);
            report.lines.push_back(holder + " held a camera open and was ended");
        } else {
            const int error = errno;
            report.notEnded.push_back(process);
            report.lines.push_back(
                holder + " holds a camera open and could not be ended: " + std::strerror(error));
        }
    }
    return report;
}

}  // namespace

SweepRequest sweepRequestFor(pid_t process, int pidfd, std::vector<DeviceNumber> devices,
                             uid_t user) {
    SweepRequest request;
    request.user = user;
    request.process = process;
    request.pidfd.reset(pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0) : -1);
    if (request.pidfd.valid()) {
        request.program = programOf(openProcessDir(process, request.pidfd.get()).get());
    }
    request.devices = std::move(devices);
    return request;
}

HolderSweep::HolderSweep() : readyFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!readyFd_.valid()) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    worker_ = std::jthread([this](const std::stop_token& stop) { work(stop); });
}

HolderSweep::~HolderSweep() {
    // Before the members it uses go.
    worker_.request_stop();
    if (worker_.joinable()) {
        worker_.join();
    }
}

bool HolderSweep::sweep(SweepRequest request) {
    {
        const std::lock_guard lock(mutex_);
        if (waiting_.size() + running_ + finished_.size() >= kMaxPendingSweeps) {
            return false;
        }
        waiting_.push_back(std::move(request));
    }
    wakeUp_.notify_one();
    return true;
}

std::vector<SweepReport> HolderSweep::takeReports() {
    // Cleared before taking: a report finished after this is announced anew.
    std::uint64_t count = 0;
    [[maybe_unused]] const auto cleared = ::read(readyFd_.get(), &count, sizeof count);
    const std::lock_guard lock(mutex_);
    std::vector<SweepReport> reports(std::make_move_iterator(finished_.begin()),
                                     std::make_move_iterator(finished_.end()));
    finished_.clear();
    return reports;
}

std::vector<std::string> HolderSweep::takeResults() {
    std::vector<std::string> lines;
    for (SweepReport& report : takeReports()) {
        std::move(report.lines.begin(), report.lines.end(), std::back_inserter(lines));
    }
    return lines;
}

void HolderSweep::work(const std::stop_token& stop) {
    for (;;) {
        SweepRequest request;
        {
            std::unique_lock lock(mutex_);
            if (!wakeUp_.wait(lock, stop, [this] { return !waiting_.empty(); })) {
                return;
            }
            request = std::move(waiting_.front());
            waiting_.pop_front();
            running_ = 1;
        }
        SweepReport report = sweepHolders(request, stop);
        {
            const std::lock_guard lock(mutex_);
            running_ = 0;
            if (report.stopped) {
                return;  // nobody takes it: the sweeper is going
            }
            finished_.push_back(std::move(report));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto announced = ::write(readyFd_.get(), &one, sizeof one);
    }
}
