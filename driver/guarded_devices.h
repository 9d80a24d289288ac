#pragma once

// Which device nodes tarqd guards: every video4linux device whose UpperFilters or
// LowerFilters list holds the tarq filter, or whose driver's class-wide list does, found
// the way the installer files the lists.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct DeviceNumber {
    std::uint32_t major;
    std::uint32_t minor;
    auto operator<=>(const DeviceNumber&) const = default;
};

inline constexpr std::string_view kTarqFilterName = "tarq";

// "81:0" as sysfs writes it in a `dev` file (a trailing newline allowed); none otherwise.
std::optional<DeviceNumber> parseDeviceNumber(std::string_view text);

// True when the multi-string list holds the name, letter case aside.
bool filterListHolds(std::string_view list, std::string_view name);

struct GuardedDevice {
    std::string entryName;  // "video0"
    DeviceNumber number;
    std::string deviceId;  // the hardware's: shared by the nodes of one camera
    bool operator==(const GuardedDevice&) const = default;
};

// The guarded video devices under <sysRoot>/class/video4linux, in entry-name order, their
// lists read below listRoot and the class-wide ones beside it. Entries without a readable
// `dev` or device id are left out.
std::vector<GuardedDevice> findGuardedDevices(const std::filesystem::path& sysRoot,
                                              const std::filesystem::path& listRoot);

// How many cameras the nodes belong to.
std::size_t countCameras(const std::vector<GuardedDevice>& devices);
