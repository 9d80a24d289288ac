#pragma once

// Makes a guarded node's change time move, so that whoever watches its attributes (IN_ATTRIB)
// looks at it again. A desktop's media server lists a camera only when access() lets it in, and
// checks again only when udev tells of the device or the node's attributes change (PipeWire's
// v4l2 monitor does so): refused at login, it would not list a camera allowed later until the
// next login. The touch sets the node's mode to the mode it has, which changes nothing but the
// change time, and never opens the device.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "guarded_devices.h"

enum class NodeTouch {
    Touched,
    NoNode,  // nothing is there: nobody can be watching it
    Failed,  // problem says why
};

// Touches the character device node at path when it is one of that number; a symlink there is
// never followed.
NodeTouch touchDeviceNode(const std::string& path, DeviceNumber number, std::string& problem);

// Touches that were asked for more often than once in this time are coalesced into one at its
// end: a client that allows many processes makes no loop of attribute changes.
inline constexpr std::chrono::seconds kNodeTouchSpacing{1};

class NodeTouches {
public:
    using Clock = std::chrono::steady_clock;

    struct Node {
        DeviceNumber number;
        std::string path;
    };
    void ask(const std::vector<Node>& nodes);
    // Touches the nodes asked for whose spacing has passed. Returns the lines to log: a node's
    // failure is told once, and again only after a touch of it succeeded.
    std::vector<std::string> touchDue(Clock::time_point now);
    // When the next touch asked for is due; none when none waits.
    std::optional<Clock::time_point> nextDue() const;
    // Forgets the nodes of devices no longer guarded.
    void keepOnly(const std::vector<DeviceNumber>& guarded);

private:
    struct State {
        std::string path;
        bool asked = false;
        std::optional<Clock::time_point> touched;
        bool failureTold = false;
    };
    std::map<DeviceNumber, State> nodes_;
};
