#include "open_devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

bool folderHoldsDevice(const std::string& folder, const std::vector<DeviceNumber>& devices) {
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) {
        return false;
    }
    bool found = false;
    while (!found) {
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr) {
            break;
        }
        if (entry->d_name[0] == '.') {
            continue;
        }
        // The links lead to the open files themselves; statx looks at the inode without
        // opening it, and without asking a network file system that may hang.
        struct statx info {};
        if (::statx(::dirfd(directory), entry->d_name, AT_STATX_DONT_SYNC, STATX_TYPE, &info) !=
                0 ||
            !S_ISCHR(info.stx_mode)) {
            continue;
        }
        const DeviceNumber number{info.stx_rdev_major, info.stx_rdev_minor};
        found = std::find(devices.begin(), devices.end(), number) != devices.end();
    }
    ::closedir(directory);
    return found;
}

}  // namespace

bool holdsDeviceOpen(pid_t pid, const std::vector<DeviceNumber>& devices) {
    if (pid <= 0 || devices.empty()) {
        return false;
    }
    const std::string process = "/proc/" + std::to_string(pid);
    // The mappings are the whole process's; descriptor tables are not: a thread that
    // unshared its table (CLONE_FILES) holds descriptors that /proc/PID/fd does not show.
    if (folderHoldsDevice(process + "/map_files", devices)) {
        return true;
    }
    DIR* tasks = ::opendir((process + "/task").c_str());
    if (tasks == nullptr) {
        return folderHoldsDevice(process + "/fd", devices);
    }
    bool found = false;
    while (!found) {
        const dirent* task = ::readdir(tasks);
        if (task == nullptr) {
            break;
        }
        if (task->d_name[0] != '.') {
            found = folderHoldsDevice(process + "/task/" + task->d_name + "/fd", devices);
        }
    }
    ::closedir(tasks);
    return found;
}
