#pragma once

// One owner's connection to the filter driver's control device. Each owner (the
// controller, the window) has its own.

#include <chrono>
#include <memory>
#include <string>

#include "filter_packet.h"

// The waiting for the driver that one walk over its list may still do, over all the
// exchanges of the walk together: a driver that answers slowly or not at all holds the
// walk up by this much in total, never by a time-out per exchange.
class WaitAllowance {
public:
    explicit WaitAllowance(std::chrono::milliseconds total) : left_(total) {}

    std::chrono::steady_clock::duration left() const { return left_; }
    void spend(std::chrono::steady_clock::duration waited) { left_ -= waited; }

private:
    std::chrono::steady_clock::duration left_;
};

class ControlDevice {
public:
    virtual ~ControlDevice() = default;

    virtual bool isOpen() const = 0;
    // Opens the device unless it is open and its driver still there; true when it is open
    // afterwards. Owners ask this before their device work; an exchange does not, since a
    // hung-up connection fails its send, which transfer() mends.
    virtual bool open() = 0;
    // Drops the connection; the next open() connects anew.
    virtual void close() = 0;
    // Sends the request held in buffer.packet and receives the answer into the buffer, up
    // to kAnswerLimit bytes, and puts a 0 byte right after what it received: the driver may
    // append NUL-ended text to an answer, which must never run into an earlier one's. Waits
    // at most `wait` for the driver (a positive time). A request that could not be sent
    // because the driver hung up goes out once more on a new connection, since the driver
    // never saw it. False when either transfer fails or the answer is incomplete; the device
    // is then closed, so that the next open connects anew.
    virtual bool transfer(PacketBuffer& buffer, std::chrono::milliseconds wait) = 0;
    // The longest one exchange waits for the driver.
    virtual std::chrono::milliseconds timeout() const = 0;

    // For a connection the driver sends events on (Subscribe): a descriptor that becomes
    // readable when a message waits or the driver hangs up; -1 where the platform's device
    // has none, which then never subscribes.
    virtual int eventDescriptor() const { return -1; }
    // Takes one waiting message into buffer.packet without waiting.
    enum class Waiting { Message, None, Gone };
    virtual Waiting receiveWaiting(PacketBuffer&) { return Waiting::Gone; }

    // Set while a walk over the driver's list runs: every exchange on this device, the
    // verdicts sent from the walk included, then draws on that walk's allowance.
    WaitAllowance* sharedAllowance() const { return allowance_; }
    void shareAllowance(WaitAllowance* allowance) { allowance_ = allowance; }

private:
    WaitAllowance* allowance_ = nullptr;
};

inline constexpr std::chrono::milliseconds kTransferTimeout{5000};

// Where the driver's control device lives on this platform.
std::string defaultControlDevicePath();

// A closed device; the first open() connects. `timeout` bounds one exchange, and one walk
// over the driver's list as a whole.
std::unique_ptr<ControlDevice> makeControlDevice(
    std::string path = defaultControlDevicePath(),
    std::chrono::milliseconds timeout = kTransferTimeout);
