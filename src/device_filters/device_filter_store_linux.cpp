#include "device_filter_store_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "filter_list.h"

namespace fs = std::filesystem;

namespace {

// The whole content of a regular file, however long; errno-style code on failure.
std::optional<std::string> readWholeFile(const fs::path& path, int& error) {
    // O_NONBLOCK: a FIFO planted in place of a file must not hang the caller in open().
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        error = EINVAL;
        ::close(fd);
        return std::nullopt;
    }
    std::string content;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            ::close(fd);
            return std::nullopt;
        }
        content.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

// A sysfs attribute: one line of text.
std::optional<std::string> readAttribute(const fs::path& path) {
    int error = 0;
    std::optional<std::string> value = readWholeFile(path, error);
    if (value && !value->empty() && value->back() == '\n') {
        value->pop_back();
    }
    return value;
}

bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool isBelow(const fs::path& path, const fs::path& root) {
    const fs::path relative = path.lexically_relative(root);
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// A sysfs path below /sys/devices as a single folder name. '!' stands for '/' as in the
// kernel's own names; '!' and '%' themselves are escaped so that no two paths meet.
std::string folderName(const fs::path& relative) {
    std::string name;
    for (const char c : relative.generic_string()) {
        switch (c) {
            case '/':
                name += '!';
                break;
            case '!':
                name += "%21";
                break;
            case '%':
                name += "%25";
                break;
            default:
                name += c;
        }
    }
    return name;
}

// The hardware a video4linux entry belongs to: its `device` link resolved. Entries made by
// a driver without hardware (a loopback camera) have no such link; their own folder stands in.
std::optional<fs::path> hardwareFolder(const fs::path& entry) {
    std::error_code error;
    fs::path folder = fs::canonical(entry / "device", error);
    if (error) {
        folder = fs::canonical(entry, error);
    }
    if (error) {
        return std::nullopt;
    }
    return folder;
}

// The name of the driver bound to the hardware: the last part of its `driver` link.
std::optional<std::string> boundDriver(const fs::path& hardware) {
    std::error_code error;
    const fs::path driver = fs::read_symlink(hardware / "driver", error);
    if (error || driver.filename().empty()) {
        return std::nullopt;
    }
    return driver.filename().string();
}

// Stores bytes at path: written beside it and renamed over it, so that a reader (or a
// crash) never meets half a list. 0 or the errno of the step that failed.
int writeListFile(const fs::path& path, const std::string& bytes) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) {
        return error.value();
    }
    std::string temporary = path.string() + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int failure = ::fchmod(fd, 0644) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0 ? 0 : errno;
    if (::close(fd) != 0 && failure == 0) {
        failure = errno;
    }
    if (failure == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
        failure = errno;
    }
    if (failure != 0) {
        ::unlink(temporary.c_str());
        return failure;
    }
    const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return 0;
}

FilterListReading readListFile(const std::optional<fs::path>& path) {
    if (!path) {
        return {FilterListReading::Outcome::failed, {}};
    }
    int error = 0;
    std::optional<std::string> bytes = readWholeFile(*path, error);
    if (!bytes) {
        return {error == ENOENT ? FilterListReading::Outcome::absent
                                : FilterListReading::Outcome::failed,
                {}};
    }
    return {FilterListReading::Outcome::read, std::move(*bytes)};
}

std::optional<std::string> usbProduct(fs::path folder, const fs::path& devicesRoot) {
    // Walk up from the interface to the USB device, which is the folder with idVendor.
    for (; isBelow(folder, devicesRoot); folder = folder.parent_path()) {
        std::error_code error;
        if (fs::exists(folder / "product", error) && fs::exists(folder / "idVendor", error)) {
            return readAttribute(folder / "product");
        }
    }
    return std::nullopt;
}

// Why the hardware's sysfs path: it names the port the camera is plugged into (and the
// controllers above it), so it stays put across reboots, while /dev/videoN and the entry's
// own name follow the order in which drivers happened to load. Windows, too, falls back on
// the place on the bus for a USB device without a serial number. The capture and metadata
// nodes of one camera share the path, and so share its lists, as they share its driver stack.
std::optional<std::string> deviceIdOf(const fs::path& hardware, const fs::path& devicesRoot) {
    if (!isBelow(hardware, devicesRoot)) {
        return std::nullopt;
    }
    return folderName(hardware.lexically_relative(devicesRoot));
}

}  // namespace

std::optional<std::string> videoDeviceId(const fs::path& sysRoot, const std::string& entryName) {
    std::error_code error;
    const fs::path devicesRoot = fs::canonical(sysRoot / "devices", error);
    if (error) {
        return std::nullopt;
    }
    const std::optional<fs::path> hardware =
        hardwareFolder(sysRoot / "class" / "video4linux" / entryName);
    return hardware ? deviceIdOf(*hardware, devicesRoot) : std::nullopt;
}

fs::path driverListRootBeside(const fs::path& listRoot) {
    return listRoot.parent_path() / "drivers";
}

std::optional<std::string> videoDeviceDriver(const fs::path& sysRoot,
                                             const std::string& entryName) {
    const std::optional<fs::path> hardware =
        hardwareFolder(sysRoot / "class" / "video4linux" / entryName);
    return hardware ? boundDriver(*hardware) : std::nullopt;
}

SysfsDeviceFilterStore::SysfsDeviceFilterStore(fs::path sysRoot, fs::path listRoot)
    : sysRoot_(std::move(sysRoot)),
      listRoot_(std::move(listRoot)),
      driverListRoot_(driverListRootBeside(listRoot_)) {}

std::optional<std::vector<PresentDevice>> SysfsDeviceFilterStore::presentDevices() {
    std::error_code error;
    if (!fs::is_directory(sysRoot_ / "class", error)) {
        return std::nullopt;
    }
    const fs::path classFolder = sysRoot_ / "class" / "video4linux";
    std::vector<std::string> entries;
    for (fs::directory_iterator it(classFolder, error), end; !error && it != end;
         it.increment(error)) {
        entries.push_back(it->path().filename().string());
    }
    if (error) {
        // No video driver loaded yet: no class folder, and no cameras.
        if (error == std::errc::no_such_file_or_directory) {
            return std::vector<PresentDevice>{};
        }
        return std::nullopt;
    }
    const fs::path devicesRoot = fs::canonical(sysRoot_ / "devices", error);
    if (error) {
        return std::nullopt;
    }
    std::sort(entries.begin(), entries.end());

    std::vector<PresentDevice> devices;
    for (const std::string& entryName : entries) {
        const fs::path entry = classFolder / entryName;
        const std::optional<fs::path> hardware = hardwareFolder(entry);
        std::optional<std::string> id =
            hardware ? deviceIdOf(*hardware, devicesRoot) : std::nullopt;
        if (!id) {
            continue;
        }
        devices.push_back({std::move(*id), readAttribute(entry / "name"),
                           usbProduct(*hardware, devicesRoot), boundDriver(*hardware)});
    }
    return devices;
}

std::optional<fs::path> SysfsDeviceFilterStore::listPath(const fs::path& root,
                                                         const std::string& name,
                                                         FilterListKind list) const {
    // Ids come from presentDevices; anything else must not reach outside the list root.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return root / name / filterListName(list);
}

FilterListReading SysfsDeviceFilterStore::readFilterList(const std::string& deviceId,
                                                         FilterListKind list) {
    return readListFile(listPath(listRoot_, deviceId, list));
}

bool SysfsDeviceFilterStore::writeFilterList(const std::string& deviceId, FilterListKind list,
                                             const std::string& bytes) {
    const std::optional<fs::path> path = listPath(listRoot_, deviceId, list);
    return path && writeListFile(*path, bytes) == 0;
}

FilterListReading SysfsDeviceFilterStore::readDriverFilterList(const std::string& driver,
                                                               FilterListKind list) {
    return readListFile(listPath(driverListRoot_, driver, list));
}

bool SysfsDeviceFilterStore::writeDriverFilterList(const std::string& driver, FilterListKind list,
                                                   const std::string& bytes, std::string& error) {
    const std::optional<fs::path> path = listPath(driverListRoot_, driver, list);
    if (!path) {
        error = "\"" + driver + "\" names no driver.";
        return false;
    }
    if (const int failure = writeListFile(*path, bytes); failure != 0) {
        error = "The class-wide filter list " + path->string() +
                " cannot be written: " + std::strerror(failure) + ".";
        return false;
    }
    return true;
}

bool SysfsDeviceFilterStore::removeFilterList(const std::string& deviceId, FilterListKind list) {
    const std::optional<fs::path> path = listPath(listRoot_, deviceId, list);
    if (!path) {
        return false;
    }
    return ::unlink(path->c_str()) == 0 || errno == ENOENT;
}

std::unique_ptr<DeviceFilterStore> makeDeviceFilterStore() {
    return std::make_unique<SysfsDeviceFilterStore>();
}
