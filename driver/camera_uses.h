#pragma once

// Who holds a guarded camera node open now: one use per process and node, from the moment
// tarqd learned of it (the guard told of the open, or a look found the holder) until a look
// no longer finds it or the process ends. The owner tells it what it learns and hears of
// each use's begin and end through its listener, in that order for any one use.
//
// Bounded: kMaxCameraUses in all and kMaxCameraUsesPerUser for each user but root, so that no
// user's processes (a holder that forks many children) can grow tarqd's memory or crowd out
// the others' uses.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "guarded_devices.h"
#include "holder_looks.h"
#include "owned_fd.h"

inline constexpr std::size_t kMaxCameraUses = 512;
inline constexpr std::size_t kMaxCameraUsesPerUser = 64;

struct CameraUse {
    pid_t process = 0;
    std::uint64_t start = 0;  // the process's start, clock ticks after boot
    uid_t user = 0;           // its real user id
    DeviceNumber device{0, 0};
    std::string program;  // as tarqd names processes; empty when it could not be named
    std::string camera;   // the node's path
    std::int64_t beganMs = 0;
    // The first look request whose look started after tarqd learned of the use: only such a
    // look may end it.
    std::uint64_t since = 0;
    std::int64_t historyId = 0;  // its event in the history; 0: none
    OwnedFd pidfd;
};

class CameraUses {
public:
    struct Listener {
        std::function<void(CameraUse&)> began;
        std::function<void(const CameraUse&, std::int64_t endMs)> ended;
        // A use was not taken in: the bound is reached (for that user, or in all).
        std::function<void(uid_t user)> full;
    };

    explicit CameraUses(Listener listener) : listener_(std::move(listener)) {}

    // A use begins unless the process already has one of the node; false when it had or the
    // use could not be taken in.
    bool begin(CameraUse use);
    bool has(pid_t process, std::uint64_t start, DeviceNumber device) const;

    // What a look found: holders not known begin (their node's path from cameraOf); known uses
    // it looked at and did not find end, when the look started after they began.
    void apply(HolderLook& look, std::int64_t nowMs,
               const std::function<std::string(DeviceNumber)>& cameraOf);
    // Ends the uses of every process whose pidfd says it ended; true when any did.
    bool endEndedProcesses(std::int64_t nowMs);
    // Ends the uses of nodes that are no longer guarded.
    void keepOnly(const std::vector<DeviceNumber>& devices, std::int64_t nowMs);
    void endAll(std::int64_t nowMs);

    // The pidfds to poll for the processes' ends, one per use.
    std::vector<int> pidfds() const;
    // The processes of the uses, each once.
    std::vector<pid_t> processes() const;

    // What a client of that user sees (root: every use), oldest first.
    std::uint32_t count(uid_t viewer) const;
    const CameraUse* at(uid_t viewer, std::uint32_t index) const;
    std::size_t size() const { return uses_.size(); }

private:
    void endAt(std::size_t index, std::int64_t endMs);

    Listener listener_;
    std::vector<CameraUse> uses_;
};
