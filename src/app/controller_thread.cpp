#include "controller_thread.h"

#include "controller_view_relay.h"

// The thread itself: it makes the controller, turns its event loop and destroys the
// controller there, since the watch's timer and notifier belong to it.
class ControllerThread::Worker final : public QThread {
public:
    Worker(ControllerView* view, ControllerSystem system)
        : view_(view), system_(std::move(system)) {
        setObjectName("camwarden controller");
        // Made here, on the posting thread, so that work can be queued to it at once.
        context_.moveToThread(this);
    }
    ~Worker() override { stop(); }

    // Ends the event loop, once the work under way ended, and waits for the thread.
    void stop() {
        quit();
        wait();
    }

    QObject& context() { return context_; }
    CAccessController& controller() { return *controller_; }

private:
    void run() override {
        controller_ = std::make_unique<CAccessController>(view_, std::move(system_));
        exec();
        controller_.reset();
    }

    ControllerView* view_;
    ControllerSystem system_;
    // Lives on this thread: the work is queued to it.
    QObject context_;
    std::unique_ptr<CAccessController> controller_;
};

ControllerThread::ControllerThread(ControllerView* view, ControllerSystem system)
    : relay_(view != nullptr ? std::make_unique<ControllerViewRelay>(*view) : nullptr) {
    worker_ = std::make_unique<Worker>(relay_.get(), std::move(system));
    if (relay_) {
        relay_->setWaitEnded([this] {
            QMetaObject::invokeMethod(
                &worker_->context(), [this] { runWaitingWork(); }, Qt::QueuedConnection);
        });
    }
    worker_->start();
}

ControllerThread::~ControllerThread() {
    ending_ = true;
    // A prompt waiting to be shown would otherwise wait for a window that no longer turns.
    if (relay_) {
        relay_->close();
    }
    // Before worker_ goes: until the thread ended, it may still queue work to worker_.
    worker_->stop();
}

void ControllerThread::post(Work work) {
    {
        const std::lock_guard lock(mutex_);
        waitingWork_.push_back(std::move(work));
    }
    QMetaObject::invokeMethod(
        &worker_->context(), [this] { runWaitingWork(); }, Qt::QueuedConnection);
}

void ControllerThread::runWaitingWork() {
    // Work that arrives while the controller waits for the user (its event loop turns for the
    // watch meanwhile) waits for the end of what the controller is doing: a prompt from a
    // request, or a piece of work.
    if (running_ || (relay_ && relay_->callerWaits())) {
        return;
    }
    running_ = true;
    while (!ending_) {
        Work work;
        {
            const std::lock_guard lock(mutex_);
            if (waitingWork_.empty()) {
                break;
            }
            work = std::move(waitingWork_.front());
            waitingWork_.pop_front();
        }
        work(worker_->controller());
    }
    running_ = false;
}
