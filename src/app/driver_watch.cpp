#include "driver_watch.h"

#include "filter_exchange.h"

namespace {

// Without the change counter, being there is all there is to learn: once a second will do.
constexpr int kChecksPerStatusCheck = 4;

}  // namespace

DriverWatch::DriverWatch(std::unique_ptr<ControlDevice> device,
                         std::function<void()> requestsArrived,
                         std::function<void(DriverState)> stateChanged,
                         std::function<void()> guardedChanged,
                         std::unique_ptr<ControlDevice> eventDevice,
                         std::function<void()> usesChanged)
    : device_(std::move(device)),
      buffer_(std::make_unique<PacketBuffer>()),
      requestsArrived_(std::move(requestsArrived)),
      stateChanged_(std::move(stateChanged)),
      guardedChanged_(std::move(guardedChanged)),
      usesChanged_(std::move(usesChanged)),
      eventDevice_(std::move(eventDevice)),
      eventBuffer_(std::make_unique<PacketBuffer>()) {
    timer_.setInterval(kDriverWatchInterval);
    QObject::connect(&timer_, &QTimer::timeout, [this] { check(); });
}

void DriverWatch::start() {
    timer_.start();
    check();
}

void DriverWatch::stop() {
    timer_.stop();
    unsubscribe();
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
        subscribe();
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
        subscribeRefused_ = false;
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

void DriverWatch::subscribe() {
    // Events move the change counter: a driver that does not keep one has none to push.
    if (notifier_ || subscribeRefused_ || changesRefused_ || !eventDevice_) {
        return;
    }
    if (!exchangePacket(*eventDevice_, *eventBuffer_, Subscribe, 0, 0)) {
        subscribeRefused_ = eventBuffer_->packet.status == kStatusRefused &&
                            eventBuffer_->packet.command == Subscribe;
        eventDevice_->close();
        return;
    }
    const int descriptor = eventDevice_->eventDescriptor();
    if (descriptor < 0) {
        subscribeRefused_ = true;
        eventDevice_->close();
        return;
    }
    // Requests that came between the counter's last answer and the subscription would
    // otherwise wait for the next one.
    if (eventBuffer_->packet.result != lastChanges_) {
        lastChanges_ = eventBuffer_->packet.result;
        requestsArrived_();
    }
    notifier_ = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { takeEvents(); });
    timer_.stop();
    // Uses that began or ended while nobody listened.
    if (usesChanged_) {
        usesChanged_();
    }
}

void DriverWatch::takeEvents() {
    bool requests = false;
    bool guarded = false;
    bool uses = false;
    for (;;) {
        const ControlDevice::Waiting waiting = eventDevice_->receiveWaiting(*eventBuffer_);
        if (waiting == ControlDevice::Waiting::None) {
            break;
        }
        if (waiting == ControlDevice::Waiting::Gone) {
            // The driver went, or restarted: the asking watch finds out which and
            // subscribes again once it answers.
            unsubscribe();
            timer_.start();
            check();
            return;
        }
        const FilterPacket& event = eventBuffer_->packet;
        if (event.command != Subscribe || event.status != kStatusDone) {
            continue;
        }
        if (event.processId == RequestEvent) {
            lastChanges_ = event.result;
            requests = true;
        } else if (event.processId == GuardedEvent) {
            lastGuarded_ = {event.result, event.requestCount};
            guarded = true;
        } else if (event.processId == UseEvent) {
            uses = true;
        }
    }
    // A burst is decided with one walk, after all of it was read.
    if (guarded && guardedChanged_) {
        guardedChanged_();
    }
    if (uses && usesChanged_) {
        usesChanged_();
    }
    if (requests) {
        requestsArrived_();
    }
}

void DriverWatch::unsubscribe() {
    // Often called from the notifier's own signal: it goes once that has returned.
    if (notifier_) {
        notifier_->setEnabled(false);
        notifier_.release()->deleteLater();
    }
    if (eventDevice_) {
        eventDevice_->close();
    }
}

void DriverWatch::setState(DriverState state) {
    if (state_ == state) {
        return;
    }
    state_ = state;
    stateChanged_(state);
}
