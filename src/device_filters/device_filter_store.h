#pragma once

// The present devices and their filter lists as the system keeps them: InjectFilter edits
// the lists through this, and tarqd reads them to find the devices it guards.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filter_list_kind.h"

struct PresentDevice {
    // Names one device's filter lists; it outlives reboots. Several entries may share it
    // when the system shows one device more than once.
    std::string id;
    // Either may be missing when it cannot be read; a missing name matches nothing.
    std::optional<std::string> friendlyName;
    std::optional<std::string> description;
    // The kernel driver that drives the device ("uvcvideo"); missing when none is bound.
    std::optional<std::string> driver;
};

struct FilterListReading {
    enum class Outcome { absent, read, failed };
    Outcome outcome = Outcome::absent;
    std::string bytes;  // the stored multi-string, whatever its size, when read
};

class DeviceFilterStore {
public:
    virtual ~DeviceFilterStore() = default;

    // Every present device; empty when the devices cannot be listed.
    virtual std::optional<std::vector<PresentDevice>> presentDevices() = 0;
    virtual FilterListReading readFilterList(const std::string& deviceId, FilterListKind list) = 0;
    // Stores the list's bytes as they are; false when that fails.
    virtual bool writeFilterList(const std::string& deviceId, FilterListKind list,
                                 const std::string& bytes) = 0;
    // Deletes the list; a list that is not there counts as deleted.
    virtual bool removeFilterList(const std::string& deviceId, FilterListKind list) = 0;

    // The class-wide list of every device a driver drives, those plugged in later included.
    virtual FilterListReading readDriverFilterList(const std::string& driver,
                                                   FilterListKind list) = 0;
    // Stores it; false with the reason when that fails.
    virtual bool writeDriverFilterList(const std::string& driver, FilterListKind list,
                                       const std::string& bytes, std::string& error) = 0;
};

// The system's own devices and filter lists.
std::unique_ptr<DeviceFilterStore> makeDeviceFilterStore();
