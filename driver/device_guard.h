#pragma once

// The kernel guard from user space: loads the device-cgroup program (tarq_guard.bpf.c),
// attaches it with a BPF link, and reads and writes its maps. The link is closed, and the
// guard so detached, when the DeviceGuard goes, or when the process ends in any way.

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
};

class DeviceGuard {
public:
    // Loads the program; the exempt process (0: none) is let through unasked and uncounted.
    // Null with error set when the kernel refuses it.
    static std::unique_ptr<DeviceGuard> load(pid_t exemptProcess, std::string& error);
    ~DeviceGuard();
    DeviceGuard(const DeviceGuard&) = delete;
    DeviceGuard& operator=(const DeviceGuard&) = delete;

    // Asks the program at every device open by a process of the cgroup or its descendants.
    bool attach(int cgroupFd, std::string& error);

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

    // Readable when first requests wait; takeFirstRequests hands over each one, and each user
    // whose process was refused untracked since that user holds all the counts it may.
    int firstRequestDescriptor() const;
    void takeFirstRequests(const std::function<void(const FirstRequest&)>& onFirstRequest,
                           const std::function<void(uid_t)>& onUserCapped = {});

private:
    DeviceGuard() = default;

    tarq_guard* skeleton_ = nullptr;
    ring_buffer* ring_ = nullptr;
    std::vector<DeviceNumber> guarded_;
    const std::function<void(const FirstRequest&)>* onFirstRequest_ = nullptr;
    const std::function<void(uid_t)>* onUserCapped_ = nullptr;
};
