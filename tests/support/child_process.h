#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

// A real child process running a copy of an executable placed at a chosen path, so
// that its program path is known. Killed and reaped at destruction at the latest.
class ChildProcess {
public:
    // Copies `executable` to `copyPath` (creating folders; a copy already there is used)
    // and runs it with `arguments`.
    ChildProcess(const std::filesystem::path& copyPath,
                 std::vector<std::string> arguments = {"600"},
                 const std::filesystem::path& executable = "/bin/sleep");
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::filesystem::path& path() const { return path_; }

    // Kills and reaps the child now; its id then names no process of ours.
    void end();
    // True while the child has not ended (reaps it when it has).
    bool isRunning();

private:
    std::filesystem::path path_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};
