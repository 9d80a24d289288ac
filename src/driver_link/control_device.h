#pragma once

// One owner's connection to the filter driver's control device. Each owner (the
// controller, the window) has its own.

#include <chrono>
#include <memory>
#include <string>

#include "filter_packet.h"

class ControlDevice {
public:
    virtual ~ControlDevice() = default;

    virtual bool isOpen() const = 0;
    // Opens the device unless it is open and its driver still there; true when it is open
    // afterwards.
    virtual bool open() = 0;
    // Sends the request held in buffer.packet and receives the answer into the buffer, up
    // to kAnswerLimit bytes, and puts a 0 byte right after what it received: the driver may
    // append NUL-ended text to an answer, which must never run into an earlier one's. False
    // when either transfer fails or the answer is incomplete; the device is then closed, so
    // that the next open connects anew.
    virtual bool transfer(PacketBuffer& buffer) = 0;
};

inline constexpr std::chrono::milliseconds kTransferTimeout{5000};

// Where the driver's control device lives on this platform.
std::string defaultControlDevicePath();

// A closed device; the first open() connects.
std::unique_ptr<ControlDevice> makeControlDevice(
    std::string path = defaultControlDevicePath(),
    std::chrono::milliseconds timeout = kTransferTimeout);
