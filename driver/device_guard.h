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

    // Puts a verdict in force for the process's next open.
    bool setVerdict(pid_t process, Verdict verdict);
    std::optional<std::uint32_t> requestCount(pid_t process) const;
    // Drops the process's count and verdict, so that its next open reports a first request.
    void forget(pid_t process);

    // Readable when first requests wait; takeFirstRequests hands over each one.
    int firstRequestDescriptor() const;
    void takeFirstRequests(const std::function<void(pid_t)>& onFirstRequest);

private:
    DeviceGuard() = default;

    tarq_guard* skeleton_ = nullptr;
    ring_buffer* ring_ = nullptr;
    std::vector<DeviceNumber> guarded_;
    const std::function<void(pid_t)>* onFirstRequest_ = nullptr;
};
