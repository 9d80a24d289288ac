#pragma once

// The controller on a thread of its own: every exchange with the driver, the prompts' waiting
// included, happens there, so that a slow, silent or hostile driver never holds the window.
// Work reaches the controller in the order it was posted, and each piece runs to its end before
// the next begins, also while the piece under way waits for the user; the watch on the driver
// goes on meanwhile. What the controller shows and asks reaches the view on the thread that
// made this object.

#include <QThread>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "access_controller.h"

class ControllerViewRelay;

class ControllerThread {
public:
    using Work = std::function<void(CAccessController&)>;

    // view may be null: nothing is shown then.
    explicit ControllerThread(ControllerView* view, ControllerSystem system = {});
    // Waits for the work under way (the driver's exchanges are bounded; a prompt not answered
    // yet counts as closed without a choice) and ends the thread; work not begun is dropped.
    // Never from within one of the view's calls.
    ~ControllerThread();
    ControllerThread(const ControllerThread&) = delete;
    ControllerThread& operator=(const ControllerThread&) = delete;

    // Runs work on the controller's thread, after the work posted before it.
    void post(Work work);

private:
    class Worker;

    // On the controller's thread: runs the work waiting, in order, unless the controller is
    // in the middle of something (then this is called again once it waits no more).
    void runWaitingWork();

    std::unique_ptr<ControllerViewRelay> relay_;
    std::unique_ptr<Worker> worker_;
    // Set when the thread is to end: work not begun is dropped.
    std::atomic<bool> ending_ = false;
    std::mutex mutex_;
    std::deque<Work> waitingWork_;
    // Used on the controller's thread only: work is running.
    bool running_ = false;
};
