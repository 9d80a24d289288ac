#pragma once

// InjectFilter: puts a filter name into, or takes it out of, the filter list of every
// present device that answers to the given device name: its friendly name (or else its
// description) is that name, or the name is the one Windows gives every device of the
// device's class (every USB Video Class camera is a "USB Video Device").

#include <ostream>
#include <string>

#include "device_filter_store.h"

// arguments: "<device name> <filter name>" with options, e.g. "\"USB Video Device\" tarq"
// or "\"USB Video Device\" -remove tarq". Diagnostics go to debugOut as single lines.
// True when the arguments were valid and the devices could be listed, whatever was found
// or written.
bool injectFilter(const std::string& arguments, DeviceFilterStore& store, std::ostream& debugOut);

// The name Windows gives every USB Video Class camera, and the Linux driver of that class.
inline constexpr const char* kUsbVideoClassName = "USB Video Device";
inline constexpr const char* kUsbVideoClassDriver = "uvcvideo";

// Whether a device answers to the name, as InjectFilter matches devices.
bool deviceAnswersTo(const PresentDevice& device, const std::string& deviceName);

// Makes the filter the one first entry of that name in the class-wide list of the driver's
// devices, keeping the other filters; writes only when that changes the list. False with
// the reason when the list cannot be read or written.
bool putFilterFirstForDriver(DeviceFilterStore& store, const std::string& driver,
                             FilterListKind list, const std::string& filterName,
                             std::string& error);
