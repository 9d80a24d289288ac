#pragma once

// The controller's view as seen from the controller's own thread: each call is carried out by
// the real view on the thread that made the relay (the window's), and the caller waits for it,
// so that the controller's sequence of effects stays as it is while the window never waits for
// the controller. While a call waits for the user (a prompt, a message box), the caller's own
// events (the watch on the driver) go on in an event loop of its thread, as they went on beside
// a modal prompt; a brief call (the status, the lists, a balloon) lets nothing in. A call made
// on the window's thread goes to the view at once.

#include <QEventLoop>
#include <QObject>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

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

    // Whether a caller waits for the user now, its thread's events turning meanwhile.
    bool callerWaits() const { return waits_ > 0; }
    // Told on the caller's thread whenever its last waiting call returned. Set before the
    // first call.
    void setWaitEnded(std::function<void()> waitEnded) { waitEnded_ = std::move(waitEnded); }

    void showStatus(const Status& status) override;
    void showLists(const ProgramLists::RecordList& allowed,
                   const ProgramLists::RecordList& blocked) override;
    void clearListSelection() override;
    bool askUser(const QString& path, const Remember& remember) override;
    bool askUserAboutMediaClient(const QString& path, const Remember& remember) override;
    void showCameraUses(const std::vector<CameraUseRecord>& uses, bool activityOffered) override;
    void showHistory(const History& history) override;
    void showTrayMessage(const QString& title, const QString& text) override;
    void showMessage(const Message& message) override;
    [[noreturn]] void endProgram(int status) override;

private:
    struct Call;
    enum class Wait { briefly, forTheUser };
    // Runs call on the view's thread and waits until it returned; false when the relay was
    // closed before it began.
    bool relay(const std::function<void()>& call, Wait wait);
    // A prompt of the view, its answer kept on the controller's thread.
    bool ask(const std::function<bool(const Remember&)>& prompt, const Remember& remember);
    // Ends the waiting of a caller whose call ended or can no longer begin.
    static void wake(QEventLoop* waiting);

    ControllerView& view_;
    // Lives on the view's thread: the calls are queued to it.
    QObject viewThread_;
    std::mutex mutex_;
    std::condition_variable callEnded_;
    bool closed_ = false;
    // The event loops of the callers waiting now.
    std::set<QEventLoop*> waiting_;
    std::atomic<int> waits_ = 0;
    std::function<void()> waitEnded_;
};
