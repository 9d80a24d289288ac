#include "controller_thread.h"

#include "controller_view_relay.h"

ControllerThread::ControllerThread(ControllerView* view, ControllerSystem system)
    : relay_(view != nullptr ? std::make_unique<ControllerViewRelay>(*view) : nullptr),
      context_(new QObject) {
    thread_.setObjectName("camwarden controller");
    context_->moveToThread(&thread_);
    thread_.start();
    // The system moves into the thread whole; a std::function must be copyable.
    auto parts = std::make_shared<ControllerSystem>(std::move(system));
    QMetaObject::invokeMethod(
        context_,
        [this, parts] {
            controller_ = std::make_unique<CAccessController>(relay_.get(), std::move(*parts));
        },
        Qt::QueuedConnection);
}

ControllerThread::~ControllerThread() {
    // A prompt waiting to be shown would otherwise wait for a window that no longer turns.
    ending_ = true;
    if (relay_) {
        relay_->close();
    }
    QMetaObject::invokeMethod(
        context_,
        [this] {
            controller_.reset();
            context_->deleteLater();
            thread_.quit();
        },
        Qt::QueuedConnection);
    thread_.wait();
}

void ControllerThread::post(Work work) {
    QMetaObject::invokeMethod(
        context_,
        [this, work = std::move(work)] {
            if (!ending_) {
                work(*controller_);
            }
        },
        Qt::QueuedConnection);
}
