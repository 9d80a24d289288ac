/*
 * Finds the processes that hold any of a set of device nodes open, by walking /proc on a worker
 * thread, and queues the results behind an eventfd. request() merges what is asked into the
 * pending state and wakes work(), which waits until a look is due, copies the scope under mutex_
 * and runs look() with the lock released. The finished look is queued and then announced; take()
 * clears the announcement and empties the queue. The scope must be set before a request is of use,
 * as a look without devices reports no holders.
 */
#include "holder_looks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

#include "open_devices.h"
#include "process_folder.h"
#include "process_handle_linux.h"
#include "process_owner_linux.h"
#include "program_name_linux.h"

namespace {

// True when the process's cgroup (v2: the "0::" line) is the guarded one or below it.
bool inCgroup(int processDir, const std::string& cgroup) {
    if (cgroup.empty()) {
        return true;
    }
    const OwnedFd file(::openat(processDir, "cgroup", O_RDONLY | O_CLOEXEC));
    char buffer[1024];
    const ssize_t size = file.valid() ? ::read(file.get(), buffer, sizeof buffer) : -1;
    // A process whose cgroup cannot be read counts as outside, so it is skipped.
    if (size <= 0) {
        return false;
    }
    const std::string_view text(buffer, static_cast<std::size_t>(size));
    // Matched only at the start of a line. In "1:cpu:/x\n0::/a/b" the newline is at 8, so the path
    // begins at 8 + 4 = 12; a match at 0 has no newline to skip.
    const std::size_t line = text.starts_with("0::") ? 0 : text.find("\n0::");
    if (line == std::string_view::npos) {
        return false;
    }
    std::string_view path = text.substr(line + (line == 0 ? 3 : 4));
    path = path.substr(0, path.find('\n'));
    // The slash check keeps siblings out: for "/a/b", "/a/b/c" matches but "/a/bc" does not.
    return path == cgroup ||
           (path.starts_with(cgroup) && path.size() > cgroup.size() && path[cgroup.size()] == '/');
}

}  // namespace

HolderLooks::HolderLooks() : readyFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!readyFd_.valid()) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    worker_ = std::jthread([this](const std::stop_token& stop) { work(stop); });
}

HolderLooks::~HolderLooks() {
    // The stop request also ends the worker's waits, which take its token; without it the join
    // could block forever.
    worker_.request_stop();
    if (worker_.joinable()) {
        worker_.join();
    }
}

void HolderLooks::setScope(std::vector<DeviceNumber> devices, std::string cgroup) {
    const std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
    cgroup_ = std::move(cgroup);
}

std::uint64_t HolderLooks::request(bool everyProcess, const std::vector<pid_t>& processes) {
    std::uint64_t number;
    {
        const std::lock_guard lock(mutex_);
        // Numbered under the same lock as the pending state, so a look never covers a number whose
        // processes it has not seen pending.
        number = ++requested_;
        pendingEvery_ |= everyProcess;
        pendingProcesses_.insert(processes.begin(), processes.end());
        // Keeps the set bounded: a look at every process includes the ones dropped here.
        if (pendingProcesses_.size() > kMaxProcessesPerLook) {
            pendingEvery_ = true;
            pendingProcesses_.clear();
        }
    }
    wakeUp_.notify_one();
    return number;
}

std::vector<HolderLook> HolderLooks::take() {
    std::uint64_t count = 0;
    // Cleared before the queue is emptied: a look queued in between is taken now and at worst
    // leaves a wake-up with nothing to take. The other order could erase the announcement of a
    // look still queued.
    [[maybe_unused]] const auto cleared = ::read(readyFd_.get(), &count, sizeof count);
    const std::lock_guard lock(mutex_);
    std::vector<HolderLook> looks(std::make_move_iterator(finished_.begin()),
                                  std::make_move_iterator(finished_.end()));
    finished_.clear();
    return looks;
}

void HolderLooks::work(const std::stop_token& stop) {
    using Clock = std::chrono::steady_clock;
    // Set back by the longer spacing, so the first look of either sort is due at once.
    auto lastStart = Clock::now() - kMinEveryProcessLookSpacing;
    auto lastEveryProcessStart = lastStart;
    for (;;) {
        bool everyProcess;
        std::vector<pid_t> processes;
        std::vector<DeviceNumber> devices;
        std::string cgroup;
        std::uint64_t covers;
        {
            std::unique_lock lock(mutex_);
            const auto pending = [this] { return pendingEvery_ || !pendingProcesses_.empty(); };
            if (!wakeUp_.wait(lock, stop, pending)) {
                return;
            }
            // Spaced: what comes meanwhile joins this look. Known holders are looked at soon;
            // every process, when it is due, and with them.
            const auto everyProcessDue = std::max(
                lastEveryProcessStart + kMinEveryProcessLookSpacing, lastStart + kMinLookSpacing);
            // Example: both last starts at 0 ms, every process asked for at 50 ms, so due at 500.
            // A known holder asked about at 200 is past its own due time of 100 and is looked at
            // right away; the wider look stays pending, still due at 500.
            for (;;) {
                const bool checksWait = !pendingProcesses_.empty();
                const auto due = checksWait ? lastStart + kMinLookSpacing : everyProcessDue;
                if (Clock::now() >= due) {
                    break;
                }
                // Known holders asked about meanwhile need not wait for every process.
                wakeUp_.wait_until(lock, stop, due,
                                   [&] { return !checksWait && !pendingProcesses_.empty(); });
                if (stop.stop_requested()) {
                    return;
                }
            }
            lastStart = Clock::now();
            // When both are due, one wide look serves both and the listed processes are dropped;
            // otherwise pendingEvery_ stays set for a later round.
            everyProcess = pendingEvery_ && lastStart >= everyProcessDue;
            if (everyProcess) {
                lastEveryProcessStart = lastStart;
                pendingEvery_ = false;
                pendingProcesses_.clear();
            } else {
                processes.assign(pendingProcesses_.begin(), pendingProcesses_.end());
                pendingProcesses_.clear();
            }
            devices = devices_;
            cgroup = cgroup_;
            covers = requested_;
        }
        // Run on copies without the lock, so request() and take() never wait for /proc.
        HolderLook result = look(everyProcess, std::move(processes), devices, cgroup, stop);
        if (stop.stop_requested()) {
            return;
        }
        result.covers = covers;
        {
            const std::lock_guard lock(mutex_);
            finished_.push_back(std::move(result));
        }
        // Written after the look is queued, so a reader woken by it finds the look.
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto announced = ::write(readyFd_.get(), &one, sizeof one);
    }
}

HolderLook HolderLooks::look(bool everyProcess, std::vector<pid_t> processes,
                             const std::vector<DeviceNumber>& devices, const std::string& cgroup,
                             const std::stop_token& stop) const {
    HolderLook result;
    result.everyProcess = everyProcess;
    if (everyProcess) {
        processes.clear();
        if (DIR* proc = ::opendir("/proc")) {
            while (const dirent* entry = ::readdir(proc)) {
                if (isProcessId(entry->d_name)) {
                    processes.push_back(
                        static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
                }
            }
            ::closedir(proc);
        } else {
            // Marked incomplete, so that an empty result is not taken to mean that nobody holds a
            // node.
            result.complete = false;
        }
    } else {
        result.processes = processes;
    }
    if (devices.empty()) {
        return result;
    }
    const pid_t self = ::getpid();
    for (const pid_t process : processes) {
        // Tested before each process: with 1024 holders found and one process left, the look is
        // incomplete even if that one holds nothing.
        if (stop.stop_requested() || result.holders.size() >= kMaxHoldersPerLook) {
            result.complete = false;
            break;
        }
        if (process == self) {
            continue;
        }
        // Looked at only through a pidfd opened first: the process looked at is the one
        // reported, and its end is seen on that pidfd.
        OwnedFd pidfd(openPidfd(process));
        const OwnedFd folder = pidfd.valid() ? openProcessDir(process, pidfd.get()) : OwnedFd();
        if (!folder.valid() || !inCgroup(folder.get(), cgroup)) {
            continue;
        }
        std::vector<DeviceNumber> held = findHeldDevices(folder.get(), devices, stop);
        const std::optional<ProcessStat> stat = readStat(folder.get(), "stat");
        if (held.empty() || !stat) {
            continue;
        }
        FoundHolder holder;
        holder.process = process;
        holder.start = stat->start;
        // An unknown owner becomes the highest uid_t value, as the field's default of 0 would name
        // root.
        holder.user = queryRealUserAt(folder.get()).value_or(static_cast<uid_t>(-1));
        holder.devices = std::move(held);
        holder.program = queryProgramNameAt(folder.get());
        holder.pidfd = std::move(pidfd);
        result.holders.push_back(std::move(holder));
    }
    return result;
}
