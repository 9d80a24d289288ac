#pragma once

// InjectFilter: puts a filter name into, or takes it out of, the filter list of every
// present device whose friendly name (or else description) is the given device name.

#include <ostream>
#include <string>

#include "device_filter_store.h"

// arguments: "<device name> <filter name>" with options, e.g. "\"USB Video Device\" tarq"
// or "\"USB Video Device\" -remove tarq". Diagnostics go to debugOut as single lines.
// True when the arguments were valid and the devices could be listed, whatever was found
// or written.
bool injectFilter(const std::string& arguments, DeviceFilterStore& store, std::ostream& debugOut);
