#pragma once

// The guard of cameras reached through the desktop's media server (PipeWire): the server
// opens a camera on behalf of its clients, so the kernel guard sees only the server and its
// session manager. This guard watches the server's graph on a thread of its own, keeps every
// client it has not been told to allow away from the camera nodes, and asks its owner about
// each client's program. Plain C++ at the OS boundary: Linux speaks to PipeWire; where there is
// no such server, nothing is guarded this way.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "camera_gate.h"

// What the guard knows of the server, for its owner: while it guards, the server and its
// session manager may open the cameras for everybody else.
struct MediaServerState {
    // Connected to the server, its graph read, the server's process known.
    bool guarding = false;
    std::int32_t serverProcess = 0;
    std::string serverProgram;
    std::int32_t sessionManagerProcess = 0;  // 0: none known
    std::string sessionManagerProgram;
    std::string serverVersion;
    // The server cannot be kept from linking a client to a camera: the guard cuts each link
    // as it appears, which is a race it wins in practice, not by design.
    bool bestEffort = false;

    bool operator==(const MediaServerState&) const = default;
};

class MediaServerGuard {
public:
    struct Callbacks {
        // A client wants a camera; the answer comes back through decide(). Called on the
        // guard's thread.
        std::function<void(const MediaCameraRequest&)> cameraRequested;
        // What the guard knows of the server changed. Called on the guard's thread.
        std::function<void(const MediaServerState&)> stateChanged;
    };

    virtual ~MediaServerGuard() = default;

    // Connects, and connects again whenever the server goes and comes back.
    virtual void start(Callbacks callbacks) = 0;
    // The decision about a client's program; from any thread.
    virtual void decide(std::uint64_t clientSerial, MediaVerdict verdict) = 0;
    // The emergency shut-off: every camera link is cut and no new one is let through.
    virtual void setShutOff(bool on) = 0;
    virtual MediaServerState state() const = 0;
    // The links that carry a camera's picture now.
    virtual std::size_t cameraLinkCount() const = 0;
};

// The socket of the user's media server: PIPEWIRE_REMOTE when it is a path, else its name
// (default "pipewire-0") in PIPEWIRE_RUNTIME_DIR or XDG_RUNTIME_DIR; empty when none is known
// or the platform has no such server.
std::string defaultMediaServerSocket();

// A guard for the server at socketPath; null where the platform has no media server guard.
// An empty path makes a guard that never connects.
std::unique_ptr<MediaServerGuard> makeMediaServerGuard(std::string socketPath);
