#pragma once

// Whether a process holds a device open: through a file descriptor in any of its descriptor
// tables or a memory mapping (a camera's frame buffers stay mapped after the descriptor is
// closed).

#include <sys/types.h>

#include <cstddef>
#include <stop_token>
#include <vector>

#include "guarded_devices.h"

struct HeldDeviceScan {
    bool holds = false;
    // Descriptor tables read: the threads that share one table count once.
    std::size_t tablesScanned = 0;
    // The stop token cut the look short; holds is then only what was seen so far.
    bool stopped = false;
};

// Looks at the process whose /proc folder processDir is open: its mappings, then each of its
// descriptor tables once, up to the first of the devices found. Nothing is opened but folders; a
// file on a network file system that does not answer holds nothing up.
HeldDeviceScan scanHeldDevices(int processDir, const std::vector<DeviceNumber>& devices,
                               const std::stop_token& stop = {});

// Which of the devices the process holds (the same look, not cut short at the first), in
// order; empty when none, or when the stop token cut it short.
std::vector<DeviceNumber> findHeldDevices(int processDir, const std::vector<DeviceNumber>& devices,
                                          const std::stop_token& stop = {});

bool holdsDeviceOpen(pid_t pid, const std::vector<DeviceNumber>& devices);
