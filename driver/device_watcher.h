#pragma once

// Tells tarqd when what decides the guarded nodes may have changed, so that a camera is
// guarded from the moment it appears and a list takes effect once written, without a
// restart or a SIGHUP. Watched with inotify:
// - /dev, where the kernel's devtmpfs makes and removes a device's node as the device comes
//   and goes (sysfs itself sends no inotify events); only names starting with "video" count;
// - the video4linux class folder and the class folder above it, which on a real sysfs stay
//   silent but in a fixture tree are where a test adds a camera;
// - the filter-list roots and their folders, one per device or driver.
// Kernel uevents over netlink would say the same as /dev; the folders are watched instead
// because they cover fixtures and list changes with one mechanism.

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class DeviceWatcher {
public:
    struct Folders {
        std::filesystem::path dev = "/dev";
        std::filesystem::path sysRoot = "/sys";
        // Each is watched with its subfolders; they are made when missing.
        std::vector<std::filesystem::path> listRoots;
    };

    // None when inotify cannot be had; error says why.
    static std::unique_ptr<DeviceWatcher> open(Folders folders, std::string& error);
    ~DeviceWatcher();
    DeviceWatcher(const DeviceWatcher&) = delete;
    DeviceWatcher& operator=(const DeviceWatcher&) = delete;

    // Readable when something happened.
    int descriptor() const { return fd_; }
    // Reads every pending event (never blocks); true when one may change what is guarded.
    bool takeChanges();

private:
    enum class Kind { devNodes, sysClass, sysClassParent, listRoot, listFolder };

    DeviceWatcher(int fd, Folders folders);
    // (Re)adds the watches: folders made or replaced since are picked up.
    void watchAll();
    void watch(const std::filesystem::path& folder, Kind kind);

    int fd_;
    Folders folders_;
    std::unordered_map<int, Kind> kinds_;
};
