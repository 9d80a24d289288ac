#pragma once

// The controller's view as seen from the controller's own thread: each call is carried out by
// the real view on the thread that made the relay (the window's), and the caller waits for it,
// so that the controller's sequence of effects stays as it is while the window never waits for
// the controller. A call made on the window's thread goes to the view at once.

#include <QObject>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "controller_view.h"

class ControllerViewRelay final : public ControllerView {
public:
    explicit ControllerViewRelay(ControllerView& view);
    ~ControllerViewRelay() override;
    ControllerViewRelay(const ControllerViewRelay&) = delete;
    ControllerViewRelay& operator=(const ControllerViewRelay&) = delete;

    // The window is going: calls not begun yet, and every later one, return at once without
    // reaching the view (a prompt counts as closed without a choice). Made on the window's
    // thread, never from within one of the view's calls.
    void close();

    void showStatus(const Status& status) override;
    void showLists(const ProgramLists::RecordList& allowed,
                   const ProgramLists::RecordList& blocked) override;
    void clearListSelection() override;
    bool askUser(const QString& path, const Remember& remember) override;
    void showTrayMessage(const QString& title, const QString& text) override;
    void showMessage(const Message& message) override;
    [[noreturn]] void endProgram(int status) override;

private:
    struct Call;
    // Runs call on the view's thread and waits until it returned; false when the relay was
    // closed before it began.
    bool relay(const std::function<void()>& call);

    ControllerView& view_;
    // Lives on the view's thread: the calls are queued to it.
    QObject viewThread_;
    std::mutex mutex_;
    std::condition_variable callEnded_;
    bool closed_ = false;
};
