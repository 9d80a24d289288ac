/*
 * Keeps the list of camera uses in step with what the owner learns. Uses enter through begin,
 * which refuses duplicates and keeps the bounds, and leave through endAt, so the listener can hear
 * of both. apply compares the list with what a look found, while endEndedProcesses, keepOnly and
 * endAll only take uses away. New uses go to the back and erasing keeps the order, which is what
 * at relies on.
 */
#include "camera_uses.h"

#include <fcntl.h>

#include <algorithm>

#include "process_handle_linux.h"

bool CameraUses::begin(CameraUse use) {
    if (has(use.process, use.start, use.device)) {
        return false;
    }
    const auto ofUser = static_cast<std::size_t>(std::count_if(
        uses_.begin(), uses_.end(), [&](const CameraUse& u) { return u.user == use.user; }));
    // Root is exempt from the bound per user but not from the total: a user with 64 uses is
    // refused the next one, while root's are taken until the list holds 512.
    if (uses_.size() >= kMaxCameraUses || (use.user != 0 && ofUser >= kMaxCameraUsesPerUser)) {
        if (listener_.full) {
            listener_.full(use.user);
        }
        return false;
    }
    uses_.push_back(std::move(use));
    if (listener_.began) {
        // The listener gets the stored use, so what it writes there stays and comes back when the
        // use ends. It must not change the list while it holds the reference.
        listener_.began(uses_.back());
    }
    return true;
}

bool CameraUses::has(pid_t process, std::uint64_t start, DeviceNumber device) const {
    return std::any_of(uses_.begin(), uses_.end(), [&](const CameraUse& use) {
        return use.process == process && use.start == start && use.device == device;
    });
}

void CameraUses::apply(HolderLook& look, std::int64_t nowMs,
                       const std::function<std::string(DeviceNumber)>& cameraOf) {
    // Ends first: a process that ended and whose id a new holder took is two uses.
    if (look.complete) {
        // Only a complete look gets here, since a holder missing from a partial one may still be
        // there. The loop runs backwards because endAt erases: the entries that move down were
        // already visited.
        for (std::size_t i = uses_.size(); i-- > 0;) {
            const CameraUse& use = uses_[i];
            const bool lookedAt =
                look.everyProcess || std::find(look.processes.begin(), look.processes.end(),
                                               use.process) != look.processes.end();
            // A use with since 8 is left alone by a look that covers 7, which may have passed the
            // process before it opened the node; a look that covers 8 may end it.
            if (!lookedAt || look.covers < use.since) {
                continue;
            }
            const bool found =
                std::any_of(look.holders.begin(), look.holders.end(), [&](const FoundHolder& h) {
                    return h.process == use.process && h.start == use.start &&
                           std::find(h.devices.begin(), h.devices.end(), use.device) !=
                               h.devices.end();
                });
            if (!found) {
                endAt(i, nowMs);
            }
        }
    }
    for (FoundHolder& holder : look.holders) {
        // A holder that ended since it was found is not begun: its end would never be seen.
        if (!holder.pidfd.valid() || processHasEnded(holder.pidfd.get())) {
            continue;
        }
        for (const DeviceNumber device : holder.devices) {
            // A known use keeps its first beganMs and since.
            if (has(holder.process, holder.start, device)) {
                continue;
            }
            CameraUse use;
            use.process = holder.process;
            use.start = holder.start;
            use.user = holder.user;
            use.device = device;
            use.program = holder.program;
            use.camera = cameraOf(device);
            use.beganMs = nowMs;
            use.since = look.covers;
            // Each use needs its own descriptor, as one holder can have several nodes open and
            // their uses end separately. Without one the process's end could not be noticed, so
            // the use is not begun.
            use.pidfd.reset(::fcntl(holder.pidfd.get(), F_DUPFD_CLOEXEC, 0));
            if (use.pidfd.valid()) {
                begin(std::move(use));
            }
        }
    }
}

bool CameraUses::endEndedProcesses(std::int64_t nowMs) {
    bool any = false;
    for (std::size_t i = uses_.size(); i-- > 0;) {
        if (processHasEnded(uses_[i].pidfd.get())) {
            endAt(i, nowMs);
            any = true;
        }
    }
    return any;
}

void CameraUses::keepOnly(const std::vector<DeviceNumber>& devices, std::int64_t nowMs) {
    for (std::size_t i = uses_.size(); i-- > 0;) {
        if (std::find(devices.begin(), devices.end(), uses_[i].device) == devices.end()) {
            endAt(i, nowMs);
        }
    }
}

void CameraUses::endAll(std::int64_t nowMs) {
    // The listener hears of the newest use first.
    for (std::size_t i = uses_.size(); i-- > 0;) {
        endAt(i, nowMs);
    }
}

void CameraUses::endAt(std::size_t index, std::int64_t endMs) {
    // The use is out of the list before the listener is called, so count and has no longer see it
    // there.
    CameraUse use = std::move(uses_[index]);
    uses_.erase(uses_.begin() + static_cast<std::ptrdiff_t>(index));
    if (listener_.ended) {
        // An end earlier than the begin is told as the begin: with beganMs 5000 and endMs 4000 the
        // listener gets 5000.
        listener_.ended(use, std::max(endMs, use.beganMs));
    }
}

std::vector<int> CameraUses::pidfds() const {
    std::vector<int> fds;
    for (const CameraUse& use : uses_) {
        // The descriptor stays with its use; the caller must not close it and needs a new list
        // once uses have changed.
        fds.push_back(use.pidfd.get());
    }
    return fds;
}

std::vector<pid_t> CameraUses::processes() const {
    std::vector<pid_t> processes;
    for (const CameraUse& use : uses_) {
        if (std::find(processes.begin(), processes.end(), use.process) == processes.end()) {
            processes.push_back(use.process);
        }
    }
    return processes;
}

std::uint32_t CameraUses::count(uid_t viewer) const {
    return static_cast<std::uint32_t>(std::count_if(uses_.begin(), uses_.end(), [&](const auto& u) {
        return viewer == 0 || u.user == viewer;
    }));
}

const CameraUse* CameraUses::at(uid_t viewer, std::uint32_t index) const {
    std::uint32_t seen = 0;
    for (const CameraUse& use : uses_) {
        // seen moves on only for uses the viewer may see: with uses of users 1000, 1001 and 1000,
        // index 1 gives user 1000 the third. The pointer holds only until the list changes.
        if ((viewer == 0 || use.user == viewer) && seen++ == index) {
            return &use;
        }
    }
    return nullptr;
}
