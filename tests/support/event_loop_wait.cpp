/*
 * Turns the Qt event loop in slices of at most 10 ms, testing a condition between them against a
 * steady-clock deadline.
 */
#include "event_loop_wait.h"

#include <QApplication>

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

void runFor(std::chrono::milliseconds time) {
    // The condition never holds, so only the deadline ends this.
    runUntil([] { return false; }, time);
}
