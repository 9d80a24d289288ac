#pragma once

// Devices and filter lists on Linux. The devices are the video4linux entries of sysfs; each
// device's lists are files named like the registry values, in a folder per device:
// <list root>/<device id>/UpperFilters (or LowerFilters), holding the multi-string bytes.
// The class-wide lists, which hold for every device a kernel driver drives, whenever it
// appears, lie in the folder "drivers" beside the list root, one folder per driver:
// /etc/tarq/drivers/uvcvideo/UpperFilters.

#include <filesystem>
#include <optional>
#include <string>

#include "device_filter_store.h"

class SysfsDeviceFilterStore final : public DeviceFilterStore {
public:
    explicit SysfsDeviceFilterStore(std::filesystem::path sysRoot = "/sys",
                                    std::filesystem::path listRoot = "/etc/tarq/devices");

    std::optional<std::vector<PresentDevice>> presentDevices() override;
    FilterListReading readFilterList(const std::string& deviceId, FilterListKind list) override;
    bool writeFilterList(const std::string& deviceId, FilterListKind list,
                         const std::string& bytes) override;
    bool removeFilterList(const std::string& deviceId, FilterListKind list) override;
    FilterListReading readDriverFilterList(const std::string& driver, FilterListKind list) override;
    bool writeDriverFilterList(const std::string& driver, FilterListKind list,
                               const std::string& bytes, std::string& error) override;

private:
    std::optional<std::filesystem::path> listPath(const std::filesystem::path& root,
                                                  const std::string& name,
                                                  FilterListKind list) const;

    std::filesystem::path sysRoot_;
    std::filesystem::path listRoot_;
    std::filesystem::path driverListRoot_;
};

// The folder of the class-wide lists that belongs to a device list root.
std::filesystem::path driverListRootBeside(const std::filesystem::path& listRoot);

// The kernel driver bound to the hardware behind a video4linux entry, or none.
std::optional<std::string> videoDeviceDriver(const std::filesystem::path& sysRoot,
                                             const std::string& entryName);

// The device id of the video4linux entry named entryName ("video0"): the sysfs path of the
// hardware behind it, below <sysRoot>/devices, made into one folder name ('/' becomes '!').
// Whoever guards the device nodes finds their lists through this. Empty when the entry
// cannot be resolved.
std::optional<std::string> videoDeviceId(const std::filesystem::path& sysRoot,
                                         const std::string& entryName);
