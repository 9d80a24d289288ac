/*
 * Lists the video nodes whose filter lists name tarq. findGuardedDevices goes through the sysfs
 * class folder, gets each node's number and device id, and asks the list store for the device's
 * and its driver's lists, which filterListHolds searches. Everything is read afresh at each call;
 * nothing is kept between calls.
 */
#include "guarded_devices.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "device_filter_store_linux.h"
#include "filter_list.h"

namespace fs = std::filesystem;

namespace {

// The whole text must be digits that fit 32 bits: "81x", "-1", " 81" and "4294967296" all give
// none.
std::optional<std::uint32_t> parseNumber(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> readSmallFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace

std::optional<DeviceNumber> parseDeviceNumber(std::string_view text) {
    // Just one newline is taken off, as parseNumber would refuse it: "81:0\n" becomes "81" and
    // "0".
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto major = parseNumber(text.substr(0, colon));
    const auto minor = parseNumber(text.substr(colon + 1));
    if (!major || !minor) {
        return std::nullopt;
    }
    return DeviceNumber{*major, *minor};
}

bool filterListHolds(std::string_view list, std::string_view name) {
    // The list ends at its first empty name, or where the bytes end.
    while (!list.empty() && list.front() != '\0') {
        // The last name may lack its terminator, so both steps stop at the end of the bytes. In
        // "abc\0tarq", end is first 3 and 4 bytes go; for "tarq" nothing is found and end becomes
        // 4, the size left.
        const std::size_t end = std::min(list.find('\0'), list.size());
        if (sameFilterName(list.substr(0, end), name)) {
            return true;
        }
        list.remove_prefix(std::min(end + 1, list.size()));
    }
    return false;
}

std::vector<GuardedDevice> findGuardedDevices(const fs::path& sysRoot, const fs::path& listRoot) {
    const fs::path classFolder = sysRoot / "class" / "video4linux";
    std::vector<std::string> entries;
    std::error_code error;
    // A class folder that is missing or cannot be read gives no entries, not an error.
    for (fs::directory_iterator it(classFolder, error), end; !error && it != end;
         it.increment(error)) {
        entries.push_back(it->path().filename().string());
    }
    // Folder order is arbitrary; sorting gives the same devices the same result each time. The
    // order is by text, so "video10" comes before "video2".
    std::sort(entries.begin(), entries.end());

    SysfsDeviceFilterStore lists(sysRoot, listRoot);
    std::vector<GuardedDevice> guarded;
    for (const std::string& entry : entries) {
        const std::optional<std::string> dev = readSmallFile(classFolder / entry / "dev");
        const std::optional<DeviceNumber> number = dev ? parseDeviceNumber(*dev) : std::nullopt;
        const std::optional<std::string> id = videoDeviceId(sysRoot, entry);
        if (!number || !id) {
            continue;
        }
        const std::optional<std::string> driver = videoDeviceDriver(sysRoot, entry);
        // A list that could not be read counts as not naming tarq.
        const auto holdsTarq = [](const FilterListReading& reading) {
            return reading.outcome == FilterListReading::Outcome::read &&
                   filterListHolds(reading.bytes, kTarqFilterName);
        };
        for (const FilterListKind kind : {FilterListKind::upper, FilterListKind::lower}) {
            if (holdsTarq(lists.readFilterList(*id, kind)) ||
                (driver && holdsTarq(lists.readDriverFilterList(*driver, kind)))) {
                guarded.push_back({entry, *number, *id});
                // One list that names tarq is enough; going on could add the node a second time.
                break;
            }
        }
    }
    return guarded;
}

// Nodes that share a device id count once: video0 and video1 of one camera give 1.
std::size_t countCameras(const std::vector<GuardedDevice>& devices) {
    std::set<std::string> ids;
    for (const GuardedDevice& device : devices) {
        ids.insert(device.deviceId);
    }
    return ids.size();
}
