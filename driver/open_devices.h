#pragma once

// Whether a process holds a device open: through a file descriptor of any of its threads or a
// memory mapping
// (a camera's frame buffers stay mapped after the descriptor is closed).

#include <sys/types.h>

#include <vector>

#include "guarded_devices.h"

bool holdsDeviceOpen(pid_t pid, const std::vector<DeviceNumber>& devices);
