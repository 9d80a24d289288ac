/*
 * Carries each camera request from the guard's thread to a verdict and back. The guard's callbacks
 * post to controllerThread_, requests line up in waiting_, and decideWaiting takes them oldest
 * first, answering the guard by client serial. While the controller is busy they stay queued until
 * the next request or an outside call to decideWaiting.
 */
#include "media_camera_clients.h"

MediaCameraClients::MediaCameraClients(std::unique_ptr<MediaServerGuard> guard, Handlers handlers)
    : guard_(std::move(guard)), handlers_(std::move(handlers)) {}

MediaCameraClients::~MediaCameraClients() {
    *alive_ = false;
    // The guard's thread ends here, before the object its calls are queued to.
    guard_.reset();
}

void MediaCameraClients::start() {
    if (guard_ == nullptr) {
        return;
    }
    // The guard's thread only queues; everything is decided on the controller's thread.
    const std::weak_ptr<bool> alive = alive_;
    guard_->start({.cameraRequested =
                       [this, alive](const MediaCameraRequest& request) {
                           QMetaObject::invokeMethod(
                               &controllerThread_,
                               [this, alive, request] {
                                   // Tested when the queued call runs, not when it is posted: the
                                   // object may have gone in between.
                                   if (const auto living = alive.lock(); living && *living) {
                                       requested(request);
                                   }
                               },
                               Qt::QueuedConnection);
                       },
                   .stateChanged =
                       [this, alive](const MediaServerState& state) {
                           QMetaObject::invokeMethod(
                               &controllerThread_,
                               [this, alive, state] {
                                   if (const auto living = alive.lock(); living && *living) {
                                       // Stored first, so that a handler reading state() sees the
                                       // new one.
                                       state_ = state;
                                       if (handlers_.stateChanged) {
                                           handlers_.stateChanged(state);
                                       }
                                   }
                               },
                               Qt::QueuedConnection);
                       }});
}

void MediaCameraClients::requested(const MediaCameraRequest& request) {
    // With 64 waiting, the next is blocked at once; the one being decided has already left the
    // queue and does not count.
    if (waiting_.size() >= kMaxWaitingMediaRequests) {
        guard_->decide(request.clientSerial, MediaVerdict::block);
        return;
    }
    waiting_.push_back(request);
    decideWaiting();
}

void MediaCameraClients::decideWaiting() {
    // One question at a time, and none inside another that waits for the user.
    if (deciding_ || (handlers_.busy && handlers_.busy())) {
        return;
    }
    // decide may run an event loop in which further requests arrive: their nested call returns
    // above, and this loop picks them up afterwards.
    deciding_ = true;
    while (!waiting_.empty()) {
        const MediaCameraRequest request = waiting_.front();
        waiting_.pop_front();
        const MediaVerdict verdict = handlers_.decide(request);
        if (guard_ != nullptr) {
            guard_->decide(request.clientSerial, verdict);
        }
    }
    deciding_ = false;
    // Called after deciding_ is cleared, and even when nothing waited: a handler that always
    // called decideWaiting from here would recurse without end.
    if (handlers_.decided) {
        handlers_.decided();
    }
}

void MediaCameraClients::setShutOff(bool on) {
    if (guard_ != nullptr) {
        guard_->setShutOff(on);
    }
}
