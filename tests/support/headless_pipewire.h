#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "temporary_directory.h"

// A private PipeWire session for one test, as a desktop user has one: dbus-run-session
// running pipewire, which starts wireplumber, all as an unprivileged user with runtime,
// config, data, state and home folders of their own. Needs root.
//
// WirePlumber creates the stand-in camera: a videotestsrc node that looks like a V4L2
// camera (Video/Source, role Camera, device.api v4l2, api.v4l2.path as given). The
// hardware monitors are off, so it is the session's only camera whatever the machine has.
//
// Consumers must ask for video/x-raw. PipeWire 0.3.65's videotestsrc loses a buffer each
// time its timer fires before the graph is done with the last frame, and stops for good
// ("out of buffers") when none is left. With the two buffers it gives by default, a slow
// consumer or two consumers starting within about a second of each other can stall it.
// FrameCounter asks for sixteen and takes frames on the realtime thread; start other
// consumers more than a second apart.
//
// The session ends with the object, or when the thread that made it ends: keep it on a
// thread that outlives it.
class HeadlessPipeWire {
public:
    struct Options {
        // The guarded device node the stand-in camera stands for.
        std::string cameraPath = "/dev/video-test0";
        // Without WirePlumber there is no session manager: no camera and no links.
        bool sessionManager = true;
        // Who runs the session; its group is the same number.
        uid_t user = 65534;
        // A tree of PipeWire 1.4 and WirePlumber 0.5 as their packages extract (usr/bin,
        // usr/lib/<arch>, usr/share), run instead of the system's programs; empty for those.
        std::filesystem::path prefix;
    };

    static constexpr const char* cameraNodeName = "camwarden-stand-in-camera";

    // PipeWire 1.4 and WirePlumber 0.5 from bookworm-backports, for Options::prefix: the
    // build folder's copy, fetched by the first call in any test program that finds none.
    struct Backports {
        std::filesystem::path prefix;
        // Why there is none: empty when there is.
        std::string error;
    };
    static const Backports& backports();

    // Returns once dbus-run-session runs as the user; ready() waits for the rest.
    HeadlessPipeWire();
    explicit HeadlessPipeWire(Options options);
    // Kills every process of the session and reaps them all before returning.
    ~HeadlessPipeWire();
    HeadlessPipeWire(const HeadlessPipeWire&) = delete;
    HeadlessPipeWire& operator=(const HeadlessPipeWire&) = delete;

    // Waits until the server answers and, with the session manager, the stand-in camera
    // exists. False when the bound passed or the session ended.
    bool ready(std::chrono::milliseconds bound = std::chrono::seconds(30));

    const Options& options() const { return options_; }
    const std::filesystem::path& runtimeDir() const { return runtimeDir_; }
    std::filesystem::path socketPath() const { return runtimeDir_ / "pipewire-0"; }
    // What a client needs to find the server: XDG_RUNTIME_DIR, PIPEWIRE_RUNTIME_DIR and
    // PIPEWIRE_REMOTE. Only the session's user and root can reach the socket.
    std::map<std::string, std::string> clientEnvironment() const;

    // The pipewire and wireplumber processes, -1 while there is none.
    pid_t serverPid() const;
    pid_t sessionManagerPid() const;
    // Every process of the session now (the reaper that watches over them aside).
    std::vector<pid_t> processes() const;

    // What the session's programs wrote, to show when a test fails.
    std::string log() const;

private:
    pid_t processNamed(const std::string& name) const;

    Options options_;
    TemporaryDirectory folder_;
    std::filesystem::path runtimeDir_;
    // Our child: it leads the session, adopts the orphans of the processes in it and, told to
    // stop, kills them all and reaps every one before it exits.
    pid_t reaper_ = -1;
    bool reaped_ = false;
};
