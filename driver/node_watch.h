#pragma once

// Tells tarqd when a guarded device node was opened or closed, through inotify on the nodes
// themselves. The kernel's device hook sees opens but never closes, and a descriptor passed
// on or inherited is closed by another process than the one that opened it: a close only
// says that someone's use may have ended, and the holders are looked at to know whose.
// inotify tells of a close when the last descriptor of an open file goes, and of opens that
// succeeded only: a refused open says nothing here.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "guarded_devices.h"

// The node of a guarded device in devFolder: its entry's name ("video0"), when that is a
// character device of the device's number; none otherwise.
std::optional<std::filesystem::path> findDeviceNode(const std::filesystem::path& devFolder,
                                                    const std::string& entryName,
                                                    DeviceNumber number);

class NodeWatch {
public:
    // None when inotify cannot be had; error says why.
    static std::unique_ptr<NodeWatch> open(std::string& error);
    ~NodeWatch();
    NodeWatch(const NodeWatch&) = delete;
    NodeWatch& operator=(const NodeWatch&) = delete;

    // Watches exactly these nodes from now on.
    void watch(const std::vector<std::filesystem::path>& nodes);
    // Stops watching for a while, so that a flood of opens and closes costs nothing meanwhile;
    // resume watches the same nodes again. What happened in between is not told.
    void pause();
    void resume();
    bool paused() const { return paused_; }
    // Readable when something happened.
    int descriptor() const { return fd_; }

    struct Seen {
        bool opened = false;
        bool closed = false;
        std::size_t events = 0;
    };
    // Reads every pending event (never blocks). Lost events count as both.
    Seen take();

private:
    explicit NodeWatch(int fd) : fd_(fd) {}

    void addWatches();
    void removeWatches();

    int fd_;
    std::vector<std::filesystem::path> nodes_;
    std::vector<int> watches_;
    bool paused_ = false;
};
