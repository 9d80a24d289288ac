#pragma once

// Ends the processes that hold a blocked program's camera open, on a worker thread of its own
// so that tarqd's loop never waits for /proc. A Block cannot take back a descriptor the kernel
// gave, and a program's camera is often held by a child it started or by another instance of
// it: the sweep ends every process that holds a guarded node open and is the blocked process,
// descends from it, or runs the same program file. Other programs' holders are never touched.
//
// Every process is ended through a pidfd opened before it was checked, so an id that went to
// another process meanwhile is never hit; tarqd itself is never ended.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "guarded_devices.h"
#include "owned_fd.h"

// The program file a process runs: the device and inode of /proc/PID/exe.
struct ProgramIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const ProgramIdentity&) const = default;
};

struct SweepRequest {
    pid_t process = 0;  // the blocked process
    OwnedFd pidfd;      // the sweep's own pidfd of it
    // The program it ran when blocked; none: only it and its descendants are looked at.
    std::optional<ProgramIdentity> program;
    std::vector<DeviceNumber> devices;  // the guarded nodes
    // Whose entry was blocked: its descendants and its program's processes are ended only
    // when they run as this user, so that nobody's Block reaches another user's processes.
    uid_t user = 0;
};

// The request for a Block given now: a duplicate of pidfd, and the program the process runs
// at this moment, read through its /proc folder once the pidfd vouched for the id.
SweepRequest sweepRequestFor(pid_t process, int pidfd, std::vector<DeviceNumber> devices,
                             uid_t user);

// What one sweep did.
struct SweepReport {
    pid_t process = 0;            // the blocked process it was for
    std::vector<pid_t> ended;     // holders SIGKILL was sent to
    std::vector<pid_t> notEnded;  // holders it could not be sent to
    // Descriptor tables read over every process looked at: threads sharing one count once.
    std::size_t tablesScanned = 0;
    bool stopped = false;            // cut short by the sweeper's end
    std::vector<std::string> lines;  // what to log, one line for each holder
};

class HolderSweep {
public:
    // Requests waiting, under way or done and not yet taken; past it sweep() refuses.
    static constexpr std::size_t kMaxPendingSweeps = 64;

    // Throws std::system_error when the eventfd or the worker cannot be made.
    HolderSweep();
    // Stops the worker within a few hundred descriptor entries and joins it; requests still
    // waiting are dropped with their pidfds.
    ~HolderSweep();
    HolderSweep(const HolderSweep&) = delete;
    HolderSweep& operator=(const HolderSweep&) = delete;

    // Queues the request and returns at once. False, the request dropped, when
    // kMaxPendingSweeps are already waiting or not taken: the caller should say so (the
    // blocked program's holders keep their descriptors).
    bool sweep(SweepRequest request);

    // Readable (POLLIN) while finished sweeps wait to be taken.
    int readyFd() const { return readyFd_.get(); }
    // The finished sweeps, oldest first; clears readyFd.
    std::vector<SweepReport> takeReports();
    // The same, as the log lines of the finished sweeps only.
    std::vector<std::string> takeResults();

private:
    void work(const std::stop_token& stop);

    OwnedFd readyFd_;
    std::mutex mutex_;
    std::condition_variable_any wakeUp_;
    std::deque<SweepRequest> waiting_;  // under mutex_
    std::size_t running_ = 0;           // under mutex_: the request being swept
    std::deque<SweepReport> finished_;  // under mutex_
    std::jthread worker_;               // last: it starts once everything it uses is there
};
