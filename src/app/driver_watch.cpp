#include "driver_watch.h"

#include "filter_exchange.h"

namespace {

// Without the change counter, being there is all there is to learn: once a second will do.
constexpr int kChecksPerStatusCheck = 4;

}  // namespace

DriverWatch::DriverWatch(std::unique_ptr<ControlDevice> device,
                         std::function<void()> requestsArrived,
                         std::function<void(DriverState)> stateChanged,
                         std::function<void()> guardedChanged)
    : device_(std::move(device)),
      buffer_(std::make_unique<PacketBuffer>()),
      requestsArrived_(std::move(requestsArrived)),
      stateChanged_(std::move(stateChanged)),
      guardedChanged_(std::move(guardedChanged)) {
    timer_.setInterval(kDriverWatchInterval);
    QObject::connect(&timer_, &QTimer::timeout, [this] { check(); });
}

void DriverWatch::start() {
    timer_.start();
    check();
}

void DriverWatch::stop() {
    timer_.stop();
}

void DriverWatch::check() {
    if (changesRefused_ && ++checksSinceStatus_ < kChecksPerStatusCheck) {
        return;
    }
    checksSinceStatus_ = 0;
    const FilterCommand command = changesRefused_ ? CountEntries : CountChanges;
    if (exchangePacket(*device_, *buffer_, command, 0, 0)) {
        // The first answer, and one after the driver came back, may hide requests that
        // arrived while nobody watched.
        bool unseen = false;
        if (command == CountChanges) {
            const std::uint32_t changes = buffer_->packet.result;
            unseen = !lastChanges_ || state_ != DriverState::Answering || *lastChanges_ != changes;
            lastChanges_ = changes;
        }
        setState(DriverState::Answering);
        if (unseen) {
            requestsArrived_();
        }
        checkGuarded();
        return;
    }
    const FilterPacket& answer = buffer_->packet;
    const bool refusedInStep = answer.status == kStatusRefused && answer.command == command;
    if (refusedInStep && command == CountChanges) {
        // A driver without the counter, or one that refuses us everything: the list's own
        // count tells which, at once.
        changesRefused_ = true;
        checksSinceStatus_ = kChecksPerStatusCheck - 1;
        check();
        return;
    }
    if (!refusedInStep) {
        // The next driver to come may know the counter again, and guard other cameras.
        changesRefused_ = false;
        lastChanges_.reset();
        guardedRefused_ = false;
        lastGuarded_.reset();
        checksSinceGuarded_ = kChecksPerGuardedCheck - 1;
    }
    setState(refusedInStep ? DriverState::RefusesUs : DriverState::Gone);
}

void DriverWatch::checkGuarded() {
    // Cameras come and go less often than requests: once a second will do.
    if (!guardedChanged_ || guardedRefused_ || ++checksSinceGuarded_ < kChecksPerGuardedCheck) {
        return;
    }
    checksSinceGuarded_ = 0;
    if (!exchangePacket(*device_, *buffer_, CountGuardedDevices, 0, 0)) {
        // A driver that does not know the question is never asked again; a failed exchange
        // is the state's business, found at the next check.
        guardedRefused_ = buffer_->packet.status == kStatusRefused &&
                          buffer_->packet.command == CountGuardedDevices;
        return;
    }
    const std::pair<std::uint32_t, std::uint32_t> guarded{buffer_->packet.result,
                                                          buffer_->packet.requestCount};
    // The first answer counts as a change too: the status was last drawn without it.
    const bool changed = !lastGuarded_ || *lastGuarded_ != guarded;
    lastGuarded_ = guarded;
    if (changed) {
        guardedChanged_();
    }
}

void DriverWatch::setState(DriverState state) {
    if (state_ == state) {
        return;
    }
    state_ = state;
    stateChanged_(state);
}
