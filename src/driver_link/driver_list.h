#pragma once

// One walk over the driver's list of processes, as the controller's poll and the window's
// monitor both make it: bounded in entries, in waiting and in refusals, so that no answer
// of the driver can hold the program up for longer than its device's time-out.

#include <cstdint>
#include <functional>
#include <string>

#include "control_device.h"
#include "filter_packet.h"

// tarqd refuses a ReadEntry only past the end of its list: this many refusals in a row
// mean that the list shrank while it was walked (or that the driver is not answering
// honestly), and the next walk reads it anew.
inline constexpr std::uint32_t kMaxReadRefusalsInARow = 3;

// One entry as the driver listed it.
struct ListedProcess {
    std::uint32_t index;
    std::int32_t processId;
    std::uint32_t requestCount;
    std::string programPath;  // the driver's name for the program; empty when it sent none
};

struct ListWalk {
    enum class End {
        Done,          // every position up to the count was read or refused
        Shrunk,        // ended by refusals in a row
        CountRefused,  // the driver refused to count (it does not serve this user)
        Failed,        // no device, an exchange unanswered, out of step or out of time
    };
    End end = End::Failed;
    // CountEntries was answered: the two counts below hold.
    bool counted = false;
    // The driver's count, cut to kMaxListedProcesses.
    std::uint32_t entryCount = 0;
    // Positions from 0 whose ReadEntry was answered, read or refused; the others wait for
    // the next walk.
    std::uint32_t reached = 0;

    // The driver answered the whole walk: nothing was cut short by a failure.
    bool driverAnswered() const { return end == End::Done || end == End::Shrunk; }
};

// Counts the driver's entries and reads each in order, calling onEntry for every entry read.
// onEntry may exchange with the driver on the same device and buffer (its verdicts); those
// exchanges share the walk's allowance of waiting, which is the device's time-out for the
// whole walk. An entry whose answer names no process (an id of 0 or below) counts as
// refused. The walk ends early when an exchange fails, onEntry's included.
ListWalk walkDriverList(ControlDevice& device, PacketBuffer& buffer,
                        const std::function<void(const ListedProcess&)>& onEntry);
