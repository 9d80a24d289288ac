#include "node_touch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "owned_fd.h"

NodeTouch touchDeviceNode(const std::string& path, DeviceNumber number, std::string& problem) {
    // O_PATH takes the entry itself, a symlink included, and is no open of the device: neither
    // the guard nor any inotify watcher (tarqd's own among them) hears of it.
    const OwnedFd node(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!node.valid()) {
        if (errno == ENOENT) {
            return NodeTouch::NoNode;
        }
        problem = std::strerror(errno);
        return NodeTouch::Failed;
    }
    struct stat info {};
    if (::fstat(node.get(), &info) != 0) {
        problem = std::strerror(errno);
        return NodeTouch::Failed;
    }
    if (!S_ISCHR(info.st_mode) || ::major(info.st_rdev) != number.major ||
        ::minor(info.st_rdev) != number.minor) {
        problem = "it is not the guarded device's node";
        return NodeTouch::Failed;
    }
    // fchmod refuses an O_PATH descriptor; its link in /proc leads to the very inode.
    const std::string self = "/proc/self/fd/" + std::to_string(node.get());
    if (::chmod(self.c_str(), info.st_mode & 07777) != 0) {
        problem = std::strerror(errno);
        return NodeTouch::Failed;
    }
    return NodeTouch::Touched;
}

void NodeTouches::ask(const std::vector<Node>& nodes) {
    for (const Node& node : nodes) {
        State& state = nodes_[node.number];
        state.path = node.path;
        state.asked = true;
    }
}

std::vector<std::string> NodeTouches::touchDue(Clock::time_point now) {
    std::vector<std::string> lines;
    for (auto& [number, state] : nodes_) {
        if (!state.asked || (state.touched && now - *state.touched < kNodeTouchSpacing)) {
            continue;
        }
        state.asked = false;
        // A failure is spaced too, so that it is not tried again at every verdict.
        state.touched = now;
        std::string problem;
        const NodeTouch outcome = touchDeviceNode(state.path, number, problem);
        if (outcome == NodeTouch::Failed && !state.failureTold) {
            state.failureTold = true;
            lines.push_back("cannot touch " + state.path +
                            " so that programs that were refused look at it again: " + problem);
        } else if (outcome == NodeTouch::Touched) {
            state.failureTold = false;
        }
    }
    return lines;
}

std::optional<NodeTouches::Clock::time_point> NodeTouches::nextDue() const {
    std::optional<Clock::time_point> due;
    for (const auto& [number, state] : nodes_) {
        if (!state.asked) {
            continue;
        }
        // Never touched: due at once.
        const Clock::time_point at =
            state.touched ? *state.touched + kNodeTouchSpacing : Clock::time_point{};
        if (!due || at < *due) {
            due = at;
        }
    }
    return due;
}

void NodeTouches::keepOnly(const std::vector<DeviceNumber>& guarded) {
    std::erase_if(nodes_, [&](const auto& node) {
        return std::find(guarded.begin(), guarded.end(), node.first) == guarded.end();
    });
}
