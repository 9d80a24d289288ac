#pragma once

// Keeps an eye on the driver, so that a camera request reaches the user without a click and
// the status area follows the driver. A driver that pushes events (Subscribe) tells on a
// connection of its own as things happen, and nothing is asked meanwhile: its hang-up says it
// went. Otherwise the watch asks the driver's change counter (CountChanges) a few times a
// second: a cheap question that a stalled driver can hold up for a short time-out only. A
// driver that does not know that command either is still there; it is then only checked for
// being there, and requests wait for a click as before.

#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "control_device.h"
#include "filter_packet.h"

inline constexpr std::chrono::milliseconds kDriverWatchInterval{250};
// Long enough for a busy driver, short enough that a stalled one freezes nobody.
inline constexpr std::chrono::milliseconds kDriverWatchTimeout{250};
// The guarded cameras are asked about every so many checks: once a second.
inline constexpr int kChecksPerGuardedCheck = 4;

class DriverWatch {
public:
    enum class DriverState { Answering, Gone, RefusesUs };

    // requestsArrived: a process asked and someone must decide. stateChanged: told at the
    // first check and whenever the driver's state changes. guardedChanged: the cameras the
    // driver guards changed (asked about once a second, of a driver that knows the question).
    // eventDevice: the connection to subscribe on; none: the watch only asks. usesChanged: a
    // use of a camera began or ended, or the watch has just subscribed (and may have missed
    // some).
    DriverWatch(std::unique_ptr<ControlDevice> device, std::function<void()> requestsArrived,
                std::function<void(DriverState)> stateChanged,
                std::function<void()> guardedChanged = {},
                std::unique_ptr<ControlDevice> eventDevice = {},
                std::function<void()> usesChanged = {});
    DriverWatch(const DriverWatch&) = delete;
    DriverWatch& operator=(const DriverWatch&) = delete;

    // Checks at once, then every kDriverWatchInterval from the event loop.
    void start();
    void stop();
    void check();

    bool knowsChanges() const { return !changesRefused_; }
    // The driver tells of requests as they come, and the watch asks nothing.
    bool hearsEvents() const { return notifier_ != nullptr; }
    // The connection the watch asks on: brief exchanges, and none while it hears events.
    ControlDevice& askingDevice() { return *device_; }

private:
    void setState(DriverState state);
    void checkGuarded();
    void subscribe();
    void takeEvents();
    void unsubscribe();

    std::unique_ptr<ControlDevice> device_;
    std::unique_ptr<PacketBuffer> buffer_;
    std::function<void()> requestsArrived_;
    std::function<void(DriverState)> stateChanged_;
    std::function<void()> guardedChanged_;
    std::function<void()> usesChanged_;
    QTimer timer_;
    std::optional<std::uint32_t> lastChanges_;
    std::optional<DriverState> state_;
    bool changesRefused_ = false;
    int checksSinceStatus_ = 0;
    // What the driver said it guards (nodes, cameras), when last asked.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> lastGuarded_;
    bool guardedRefused_ = false;
    int checksSinceGuarded_ = kChecksPerGuardedCheck - 1;  // asked at the first check
    std::unique_ptr<ControlDevice> eventDevice_;
    std::unique_ptr<PacketBuffer> eventBuffer_;
    std::unique_ptr<QSocketNotifier> notifier_;
    // The driver answered Subscribe with a refusal: it does not push (until it is replaced).
    bool subscribeRefused_ = false;
};
