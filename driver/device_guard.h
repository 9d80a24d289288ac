#pragma once

// The kernel guard from user space: loads the device-cgroup program (tarq_guard.bpf.c),
// attaches it with a BPF link, and reads and writes its maps. Pinned in the BPF file system,
// the link and the maps outlive the process: a tarqd that dies leaves the cameras guarded as
// they were (undecided processes refused, verdicts holding), and the next one takes the guard
// over. Only an orderly stop (detach) takes the guard away; unpinned, it goes with the process.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "guarded_devices.h"
#include "process_table.h"

struct tarq_guard;
struct ring_buffer;

// A process image asked for a guarded node for the first time (or again, after tarqd had it
// forgotten).
struct FirstRequest {
    pid_t process;
    ProcessImage image;
    uid_t user;  // the real user id it asked as
    // The image whose count this one's took the place of under the id, and that count's last
    // value; 0 when it replaced none.
    ProcessImage replaced;
    std::uint32_t replacedCount = 0;
    DeviceNumber device{0, 0};  // the node it asked for; 0:0 when not told
};

// A process opened a guarded node with Allow (paced per process and node by the kernel).
struct AllowedOpen {
    pid_t process;
    ProcessImage image;
    uid_t user;  // the real user id it opened as
    DeviceNumber device;
};

// A process the kernel tracks, as a guard taken over from an earlier tarqd holds it.
struct TrackedProcess {
    pid_t process;
    ProcessImage image;
    uid_t user;
    std::uint32_t requestCount;
    Verdict verdict;  // the one in force for this image; None when none is
};

class DeviceGuard {
public:
    // Loads the program. pinFolder (in the BPF file system; empty: none) keeps the guard while
    // no tarqd runs: when an earlier tarqd's guard is pinned there, its maps are used, with
    // their verdicts and counts. Null with error set when the kernel refuses the program.
    static std::unique_ptr<DeviceGuard> load(const std::string& pinFolder, std::string& error);
    ~DeviceGuard();
    DeviceGuard(const DeviceGuard&) = delete;
    DeviceGuard& operator=(const DeviceGuard&) = delete;

    // Asks the program at every device open by a process of the cgroup or its descendants.
    // An earlier tarqd's pinned guard is replaced in one step, or (when its maps could not be
    // used, or it guards another cgroup) detached once this one holds: never is there a
    // moment without a guard. Then pins this one; pinProblem says why when it could not.
    bool attach(int cgroupFd, std::string& error);
    // The maps of an earlier tarqd's guard are in use: trackedProcesses lists what it left.
    bool tookOver() const { return tookOver_; }
    std::vector<TrackedProcess> trackedProcesses() const;
    // Empty when the guard is pinned.
    const std::string& pinProblem() const { return pinProblem_; }
    // An orderly stop: the guard is detached and its pins removed.
    void detach();

    // Guards exactly these devices, up to the map's bound; returns how many are guarded.
    std::size_t setGuardedDevices(const std::vector<DeviceNumber>& devices);
    const std::vector<DeviceNumber>& guardedDevices() const { return guarded_; }

    // Puts a verdict in force for the process's next open, while it runs that image; the
    // kernel ignores it for any other process that gets the id, or after an exec.
    bool setVerdict(pid_t process, const ProcessImage& image, Verdict verdict);
    // What the process runs now, as the kernel has it; none when no process has the id.
    std::optional<ProcessImage> currentImage(pid_t process) const;
    // The image's count; none when the kernel counts another image under that id, or none.
    std::optional<std::uint32_t> requestCount(pid_t process, const ProcessImage& image) const;
    // Drops the image's count and verdict, so that its next open reports a first request.
    // What the kernel holds for another image under that id stays.
    void forget(pid_t process, const ProcessImage& image);

    // Readable when first requests wait; takeFirstRequests hands over each one, each user
    // whose process was refused untracked since that user holds all the counts it may, and
    // each tracked process image without Allow that was refused again, and each allowed open
    // (both paced by the kernel).
    int firstRequestDescriptor() const;
    using FurtherRequestListener = std::function<void(pid_t, const ProcessImage&)>;
    using OpenedListener = std::function<void(const AllowedOpen&)>;
    void takeFirstRequests(const std::function<void(const FirstRequest&)>& onFirstRequest,
                           const std::function<void(uid_t)>& onUserCapped = {},
                           const FurtherRequestListener& onFurtherRequest = {},
                           const OpenedListener& onOpened = {});

private:
    DeviceGuard() = default;
    // Makes the pin folder and locks it for this process; false, with error, when another
    // process holds it.
    bool claimPinFolder(std::string& error);
    void usePinnedMaps();
    void pin();
    void unpin();

    tarq_guard* skeleton_ = nullptr;
    std::string pinFolder_;
    bool tookOver_ = false;
    bool reuseFailed_ = false;
    int folderLock_ = -1;
    std::string pinProblem_;
    ring_buffer* ring_ = nullptr;
    std::vector<DeviceNumber> guarded_;
    const std::function<void(const FirstRequest&)>* onFirstRequest_ = nullptr;
    const std::function<void(uid_t)>* onUserCapped_ = nullptr;
    const FurtherRequestListener* onFurtherRequest_ = nullptr;
    const OpenedListener* onOpened_ = nullptr;
};
