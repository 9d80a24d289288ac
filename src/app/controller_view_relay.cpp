#include "controller_view_relay.h"

#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <memory>

// One relayed call's progress, shared by the waiting caller and the queued event.
struct ControllerViewRelay::Call {
    bool running = false;
    bool ended = false;
    // The caller stopped waiting before the call began: it must never begin, since what it
    // refers to lives on the caller's stack.
    bool abandoned = false;
};

ControllerViewRelay::ControllerViewRelay(ControllerView& view) : view_(view) {}

ControllerViewRelay::~ControllerViewRelay() {
    close();
}

void ControllerViewRelay::close() {
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }
    callEnded_.notify_all();
}

bool ControllerViewRelay::relay(const std::function<void()>& call) {
    if (QThread::currentThread() == viewThread_.thread()) {
        call();
        return true;
    }
    const auto state = std::make_shared<Call>();
    {
        const std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
    }
    // A queued event of viewThread_ goes with it, should the relay go first.
    QMetaObject::invokeMethod(
        &viewThread_,
        [this, state, &call] {
            {
                const std::lock_guard lock(mutex_);
                if (state->abandoned) {
                    return;
                }
                state->running = true;
            }
            call();
            {
                const std::lock_guard lock(mutex_);
                state->ended = true;
            }
            callEnded_.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(mutex_);
    callEnded_.wait(lock, [&] { return state->ended || (closed_ && !state->running); });
    state->abandoned = !state->ended;
    return state->ended;
}

void ControllerViewRelay::showStatus(const Status& status) {
    relay([&] { view_.showStatus(status); });
}

void ControllerViewRelay::showLists(const ProgramLists::RecordList& allowed,
                                    const ProgramLists::RecordList& blocked) {
    relay([&] { view_.showLists(allowed, blocked); });
}

void ControllerViewRelay::clearListSelection() {
    relay([&] { view_.clearListSelection(); });
}

bool ControllerViewRelay::askUser(const QString& path, const Remember& remember) {
    bool allowed = false;
    relay([&] { allowed = view_.askUser(path, remember); });
    return allowed;
}

void ControllerViewRelay::showTrayMessage(const QString& title, const QString& text) {
    relay([&] { view_.showTrayMessage(title, text); });
}

void ControllerViewRelay::showMessage(const Message& message) {
    relay([&] { view_.showMessage(message); });
}

void ControllerViewRelay::endProgram(int status) {
    relay([&] { view_.endProgram(status); });
    // Reached only when the window went first: the program was ending anyway.
    std::fflush(nullptr);
    std::_Exit(status);
}
