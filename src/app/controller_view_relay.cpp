#include "controller_view_relay.h"

#include <QEventLoop>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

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
    const std::lock_guard lock(mutex_);
    closed_ = true;
    for (QEventLoop* waiting : waiting_) {
        wake(waiting);
    }
    callEnded_.notify_all();
}

void ControllerViewRelay::wake(QEventLoop* waiting) {
    // Queued: the loop belongs to the caller's thread.
    QMetaObject::invokeMethod(waiting, &QEventLoop::quit, Qt::QueuedConnection);
}

bool ControllerViewRelay::relay(const std::function<void()>& call, Wait wait) {
    if (QThread::currentThread() == viewThread_.thread()) {
        call();
        return true;
    }
    const auto state = std::make_shared<Call>();
    // Made only where its events turn, so that nothing is delivered inside a brief call.
    std::optional<QEventLoop> waiting;
    if (wait == Wait::forTheUser) {
        waiting.emplace();
    }
    {
        const std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        if (waiting) {
            waiting_.insert(&*waiting);
        }
    }
    // A queued event of viewThread_ goes with it, should the relay go first.
    QMetaObject::invokeMethod(
        &viewThread_,
        [this, state, &call, &waiting] {
            {
                const std::lock_guard lock(mutex_);
                if (state->abandoned) {
                    return;
                }
                state->running = true;
            }
            call();
            const std::lock_guard lock(mutex_);
            state->ended = true;
            if (waiting) {
                wake(&*waiting);
            }
            callEnded_.notify_all();
        },
        Qt::QueuedConnection);
    const auto over = [&] { return state->ended || (closed_ && !state->running); };
    if (!waiting) {
        std::unique_lock lock(mutex_);
        callEnded_.wait(lock, over);
        state->abandoned = !state->ended;
        return state->ended;
    }
    ++waits_;
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (over()) {
                break;
            }
        }
        // -1: the thread's event loops were told to end, and no loop runs here any more.
        if (waiting->exec() < 0) {
            std::unique_lock lock(mutex_);
            callEnded_.wait(lock, over);
            break;
        }
    }
    bool ended = false;
    {
        const std::lock_guard lock(mutex_);
        waiting_.erase(&*waiting);
        state->abandoned = !state->ended;
        ended = state->ended;
    }
    if (--waits_ == 0 && waitEnded_) {
        waitEnded_();
    }
    return ended;
}

void ControllerViewRelay::showStatus(const Status& status) {
    relay([&] { view_.showStatus(status); }, Wait::briefly);
}

void ControllerViewRelay::showLists(const ProgramLists::RecordList& allowed,
                                    const ProgramLists::RecordList& blocked) {
    relay([&] { view_.showLists(allowed, blocked); }, Wait::briefly);
}

void ControllerViewRelay::clearListSelection() {
    relay([&] { view_.clearListSelection(); }, Wait::briefly);
}

bool ControllerViewRelay::askUser(const QString& path, const Remember& remember) {
    return ask([&](const Remember& there) { return view_.askUser(path, there); }, remember);
}

bool ControllerViewRelay::askUserAboutMediaClient(const QString& path, const Remember& remember) {
    return ask([&](const Remember& there) { return view_.askUserAboutMediaClient(path, there); },
               remember);
}

bool ControllerViewRelay::ask(const std::function<bool(const Remember&)>& prompt,
                              const Remember& remember) {
    if (QThread::currentThread() == viewThread_.thread()) {
        return prompt(remember);
    }
    // The answer is kept by the controller on its own thread, which turns its events while it
    // waits for this prompt; the window turns its own meanwhile.
    QObject callerThread;
    const Remember rememberThere = [&](bool accepted) {
        struct Kept {
            std::mutex mutex;
            bool done = false;
            bool kept = false;
        };
        const auto kept = std::make_shared<Kept>();
        QEventLoop waiting;
        QMetaObject::invokeMethod(
            &callerThread,
            [&remember, accepted, kept, &waiting] {
                const bool stored = remember(accepted);
                const std::lock_guard lock(kept->mutex);
                kept->kept = stored;
                kept->done = true;
                wake(&waiting);
            },
            Qt::QueuedConnection);
        for (;;) {
            {
                const std::lock_guard lock(kept->mutex);
                if (kept->done) {
                    return kept->kept;
                }
            }
            waiting.exec();
        }
    };
    bool allowed = false;
    relay([&] { allowed = prompt(rememberThere); }, Wait::forTheUser);
    return allowed;
}

void ControllerViewRelay::showCameraUses(const std::vector<CameraUseRecord>& uses,
                                         bool activityOffered) {
    relay([&] { view_.showCameraUses(uses, activityOffered); }, Wait::briefly);
}

void ControllerViewRelay::showHistory(const History& history) {
    relay([&] { view_.showHistory(history); }, Wait::briefly);
}

void ControllerViewRelay::showTrayMessage(const QString& title, const QString& text) {
    relay([&] { view_.showTrayMessage(title, text); }, Wait::briefly);
}

void ControllerViewRelay::showMessage(const Message& message) {
    relay([&] { view_.showMessage(message); }, Wait::forTheUser);
}

void ControllerViewRelay::endProgram(int status) {
    relay([&] { view_.endProgram(status); }, Wait::briefly);
    // Reached only when the window went first: the program was ending anyway.
    std::fflush(nullptr);
    std::_Exit(status);
}
