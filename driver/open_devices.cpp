#include "open_devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "owned_fd.h"

namespace {

// How many entries are looked at between two looks at the stop token.
constexpr int kEntriesBetweenStopChecks = 256;

enum class FolderScan { Clean, Holds, Stopped };

// Takes the folder descriptor. Its entries are links to open files; statx looks at each
// file's inode without opening it, and without asking a network file system that may hang.
// Without found it stops at the first of the devices; with it, it notes each one it finds and
// stops once all are.
FolderScan scanFolder(int folder, const std::vector<DeviceNumber>& devices,
                      const std::stop_token& stop, std::vector<DeviceNumber>* found) {
    DIR* directory = ::fdopendir(folder);
    if (directory == nullptr) {
        ::close(folder);
        return FolderScan::Clean;
    }
    FolderScan result = FolderScan::Clean;
    int sinceStopCheck = 0;
    while (result == FolderScan::Clean) {
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr) {
            break;
        }
        if (entry->d_name[0] == '.') {
            continue;
        }
        if (++sinceStopCheck == kEntriesBetweenStopChecks) {
            sinceStopCheck = 0;
            if (stop.stop_requested()) {
                result = FolderScan::Stopped;
                break;
            }
        }
        struct statx info {};
        if (::statx(::dirfd(directory), entry->d_name, AT_STATX_DONT_SYNC, STATX_TYPE, &info) !=
                0 ||
            !S_ISCHR(info.stx_mode)) {
            continue;
        }
        const DeviceNumber number{info.stx_rdev_major, info.stx_rdev_minor};
        if (std::find(devices.begin(), devices.end(), number) == devices.end()) {
            continue;
        }
        if (found == nullptr) {
            result = FolderScan::Holds;
        } else if (std::find(found->begin(), found->end(), number) == found->end()) {
            found->push_back(number);
            if (found->size() == devices.size()) {
                result = FolderScan::Holds;
            }
        }
    }
    ::closedir(directory);
    return result;
}

int openFolder(int at, const std::string& path) {
    return ::openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// True when the kernel says the two threads use one descriptor table. A kernel without kcmp
// says nothing: each such thread then costs a scan of its own, never a missed table.
bool shareTable(pid_t first, pid_t second) {
    return ::syscall(SYS_kcmp, first, second, KCMP_FILES, 0, 0) == 0;
}

// Looks at the mappings and each descriptor table once: up to the first of the devices, or
// with held, for all of them.
HeldDeviceScan scanProcess(int processDir, const std::vector<DeviceNumber>& devices,
                           const std::stop_token& stop, std::vector<DeviceNumber>* held) {
    HeldDeviceScan scan;
    if (processDir < 0 || devices.empty()) {
        return scan;
    }
    // The mappings are the whole process's; descriptor tables are not: a thread that
    // unshared its table (CLONE_FILES) holds descriptors that /proc/PID/fd does not show.
    const int mappings = openFolder(processDir, "map_files");
    if (mappings >= 0) {
        const FolderScan found = scanFolder(mappings, devices, stop, held);
        scan.holds = found == FolderScan::Holds;
        scan.stopped = found == FolderScan::Stopped;
        if (found != FolderScan::Clean) {
            return scan;
        }
    }
    const int taskFolder = openFolder(processDir, "task");
    DIR* tasks = taskFolder >= 0 ? ::fdopendir(taskFolder) : nullptr;
    if (tasks == nullptr) {
        if (taskFolder >= 0) {
            ::close(taskFolder);
        }
        const int table = openFolder(processDir, "fd");
        if (table >= 0) {
            ++scan.tablesScanned;
            const FolderScan found = scanFolder(table, devices, stop, held);
            scan.holds = found == FolderScan::Holds;
            scan.stopped = found == FolderScan::Stopped;
        }
        return scan;
    }
    // One thread for each table read so far: a thread that shares a table with one of them
    // adds nothing (the threads of a process share one table unless they unshared it).
    std::vector<pid_t> tableThreads;
    while (!scan.holds) {
        if (stop.stop_requested()) {
            scan.stopped = true;
            break;
        }
        const dirent* task = ::readdir(tasks);
        if (task == nullptr) {
            break;
        }
        if (task->d_name[0] == '.') {
            continue;
        }
        const pid_t thread = static_cast<pid_t>(std::strtol(task->d_name, nullptr, 10));
        // Opened before the comparison, relative to the process's own folder: a thread id
        // that went to another process meanwhile is not found there.
        const int table = openFolder(::dirfd(tasks), std::string(task->d_name) + "/fd");
        if (table < 0) {
            continue;
        }
        if (std::any_of(tableThreads.begin(), tableThreads.end(),
                        [thread](pid_t seen) { return shareTable(seen, thread); })) {
            ::close(table);
            continue;
        }
        tableThreads.push_back(thread);
        ++scan.tablesScanned;
        const FolderScan found = scanFolder(table, devices, stop, held);
        scan.holds = found == FolderScan::Holds;
        scan.stopped = found == FolderScan::Stopped;
        if (scan.stopped) {
            break;
        }
    }
    ::closedir(tasks);
    return scan;
}

}  // namespace

HeldDeviceScan scanHeldDevices(int processDir, const std::vector<DeviceNumber>& devices,
                               const std::stop_token& stop) {
    return scanProcess(processDir, devices, stop, nullptr);
}

std::vector<DeviceNumber> findHeldDevices(int processDir, const std::vector<DeviceNumber>& devices,
                                          const std::stop_token& stop) {
    std::vector<DeviceNumber> found;
    scanProcess(processDir, devices, stop, &found);
    std::sort(found.begin(), found.end());
    return found;
}

bool holdsDeviceOpen(pid_t pid, const std::vector<DeviceNumber>& devices) {
    if (pid <= 0 || devices.empty()) {
        return false;
    }
    const OwnedFd processDir(openFolder(AT_FDCWD, "/proc/" + std::to_string(pid)));
    return scanHeldDevices(processDir.get(), devices).holds;
}
