#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "headless_pipewire.h"
#include "temporary_directory.h"

// camwarden-frame-counter running as a camera consumer of a HeadlessPipeWire session: it
// asks for video/x-raw and counts the frames it gets. Killed and reaped at destruction; it
// also dies with the thread that started it, and ends by itself when its stream fails.
class FrameCounter {
public:
    struct Options {
        // Who runs it: the session's user when not given, or root; no other user can reach
        // the session's socket.
        std::optional<uid_t> user;
        // The node (name or serial) to link to; empty lets WirePlumber choose a camera.
        std::string target;
        // "KEY=VALUE" properties its client and its stream claim, to pose as another
        // program (application.process.binary=firefox).
        std::vector<std::string> properties;
        // When given, it runs from a copy of the program placed here (folders made on the
        // way must let the user through), so its executable is this path.
        std::filesystem::path copyPath;
    };

    // Returns once the program runs; it connects in the background.
    explicit FrameCounter(const HeadlessPipeWire& session);
    FrameCounter(const HeadlessPipeWire& session, Options options);
    ~FrameCounter();
    FrameCounter(const FrameCounter&) = delete;
    FrameCounter& operator=(const FrameCounter&) = delete;

    pid_t pid() const { return pid_; }
    // The program it runs: a copy of the built one, at copyPath when given.
    const std::filesystem::path& executable() const { return executable_; }

    // Frames received so far.
    long frames() const;
    // Waits until at least `count` frames came; false when the bound passed or the program
    // ended first.
    bool waitForFrames(long count, std::chrono::milliseconds bound = std::chrono::seconds(20));
    // True while the program has not ended (reaps it when it has).
    bool isRunning();
    // What it wrote to stderr: its stream's states and any error.
    std::string log() const;

private:
    TemporaryDirectory folder_;
    std::filesystem::path executable_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};
