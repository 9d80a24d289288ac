#pragma once

// The camera clients of the desktop's media server, brought to the controller's thread: the
// media server guard tells of them on a thread of its own, and they are decided here, one at
// a time, by the controller's decide (which may ask the user). What the guard learns of the
// server reaches the controller the same way.

#include <QObject>
#include <deque>
#include <functional>
#include <memory>

#include "media_server_guard.h"

// Requests that wait for their turn at most; the ones beyond are refused the camera unasked,
// so that a flood of clients cannot pile questions up without end.
inline constexpr std::size_t kMaxWaitingMediaRequests = 64;

class MediaCameraClients {
public:
    struct Handlers {
        // Decides about a client's program; may wait for the user.
        std::function<MediaVerdict(const MediaCameraRequest&)> decide;
        // The guard's view of the server changed.
        std::function<void(const MediaServerState&)> stateChanged;
        // Whether the controller is in the middle of something that may wait for the user;
        // requests wait until it is not.
        std::function<bool()> busy;
        // The requests that waited are decided: what the controller held back may run.
        std::function<void()> decided;
    };

    // Made on the controller's thread. guard may be null: nothing is guarded this way.
    MediaCameraClients(std::unique_ptr<MediaServerGuard> guard, Handlers handlers);
    ~MediaCameraClients();
    MediaCameraClients(const MediaCameraClients&) = delete;
    MediaCameraClients& operator=(const MediaCameraClients&) = delete;

    void start();
    // Decides the requests that waited, unless the controller is busy or a decision is under
    // way (its prompt open).
    void decideWaiting();
    void setShutOff(bool on);
    // The last state the guard told of; not guarding when there is no guard.
    const MediaServerState& state() const { return state_; }
    bool deciding() const { return deciding_; }

private:
    void requested(const MediaCameraRequest& request);

    std::unique_ptr<MediaServerGuard> guard_;
    Handlers handlers_;
    // Lives on the controller's thread: what the guard's thread sends is queued to it.
    QObject controllerThread_;
    std::deque<MediaCameraRequest> waiting_;
    MediaServerState state_;
    bool deciding_ = false;
    // Set when this object goes: the guard's last calls find nobody.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
