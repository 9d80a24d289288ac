#pragma once

// Looks at who holds the guarded nodes, on a worker thread of its own, so that tarqd's loop
// never waits for /proc. A look goes either over every process (a node was opened by someone
// the guard did not tell of, a holder ended and may have left its descriptor to a child) or
// over a few known holders (a node was closed: whose use ended?).
//
// The cost stays bounded however fast nodes are opened and closed: at most one look runs at a
// time, requests that come meanwhile merge into the one look that follows it, looks start at
// least kMinLookSpacing apart and looks at every process at least kMinEveryProcessLookSpacing
// apart (the guard tells of the opens of the processes it guards: a look at every process only
// finds the rest). Every request is answered by a look that started after it.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "guarded_devices.h"
#include "owned_fd.h"

inline constexpr std::chrono::milliseconds kMinLookSpacing{100};
inline constexpr std::chrono::milliseconds kMinEveryProcessLookSpacing{500};
// Holders one look reports at most; a look that finds more is incomplete.
inline constexpr std::size_t kMaxHoldersPerLook = 1024;
// Known holders asked about at once; more are looked for among every process.
inline constexpr std::size_t kMaxProcessesPerLook = 4096;

// A process that holds guarded nodes open.
struct FoundHolder {
    pid_t process = 0;
    std::uint64_t start = 0;  // clock ticks after boot, as /proc/PID/stat gives it
    uid_t user = 0;           // its real user id
    std::vector<DeviceNumber> devices;
    std::string program;  // as tarqd names processes; empty when it cannot be named
    OwnedFd pidfd;        // opened before it was looked at
};

struct HolderLook {
    std::uint64_t covers = 0;  // the number of the last request it answers
    bool everyProcess = false;
    std::vector<pid_t> processes;  // the ones looked at, when not every process
    std::vector<FoundHolder> holders;
    // False when it was cut short: what it did not find may still hold.
    bool complete = true;
};

class HolderLooks {
public:
    // Throws std::system_error when the eventfd or the worker cannot be made.
    HolderLooks();
    ~HolderLooks();
    HolderLooks(const HolderLooks&) = delete;
    HolderLooks& operator=(const HolderLooks&) = delete;

    // The guarded nodes, and the cgroup whose processes count (its path below the cgroup v2
    // mount, "/a/b"; empty: every process).
    void setScope(std::vector<DeviceNumber> devices, std::string cgroup);
    // Asks for a look at every process, or at these; returns the request's number.
    std::uint64_t request(bool everyProcess, const std::vector<pid_t>& processes = {});

    // Readable (POLLIN) while finished looks wait to be taken.
    int readyFd() const { return readyFd_.get(); }
    // The finished looks, oldest first; clears readyFd.
    std::vector<HolderLook> take();

private:
    void work(const std::stop_token& stop);
    HolderLook look(bool everyProcess, std::vector<pid_t> processes,
                    const std::vector<DeviceNumber>& devices, const std::string& cgroup,
                    const std::stop_token& stop) const;

    OwnedFd readyFd_;
    std::mutex mutex_;
    std::condition_variable_any wakeUp_;
    // Under mutex_:
    std::vector<DeviceNumber> devices_;
    std::string cgroup_;
    std::uint64_t requested_ = 0;
    bool pendingEvery_ = false;
    std::set<pid_t> pendingProcesses_;
    std::deque<HolderLook> finished_;
    std::jthread worker_;  // last: it starts once everything it uses is there
};
