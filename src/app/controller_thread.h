#pragma once

// The controller on a thread of its own: every exchange with the driver, the prompts' waiting
// included, happens there, so that a slow, silent or hostile driver never holds the window.
// Work reaches the controller in the order it was posted, and each piece runs to its end before
// the next begins; what the controller shows and asks reaches the view on the thread that made
// this object.

#include <QThread>
#include <atomic>
#include <functional>
#include <memory>

#include "access_controller.h"

class ControllerViewRelay;

class ControllerThread {
public:
    using Work = std::function<void(CAccessController&)>;

    // view may be null: nothing is shown then.
    explicit ControllerThread(ControllerView* view, ControllerSystem system = {});
    // Waits for the work under way (the driver's exchanges are bounded) and ends the thread;
    // work not begun is dropped. Never from within one of the view's calls.
    ~ControllerThread();
    ControllerThread(const ControllerThread&) = delete;
    ControllerThread& operator=(const ControllerThread&) = delete;

    // Runs work on the controller's thread, after the work posted before it.
    void post(Work work);

private:
    std::unique_ptr<ControllerViewRelay> relay_;
    QThread thread_;
    // Lives on thread_: the work is queued to it.
    QObject* context_;
    // Set when the thread is to end: work posted before and not begun is dropped.
    std::atomic<bool> ending_ = false;
    // Made, used and destroyed on thread_: its watch's timer and notifier belong there.
    std::unique_ptr<CAccessController> controller_;
};
