#pragma once

// What the guard tests share: a cgroup of their own, a sysfs tree with fixture cameras whose
// nodes are real device nodes, tarq_probe processes inside the cgroup, and the real tarqd.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "guarded_devices.h"
#include "sysfs_fixture.h"

// Polls until done() holds or the bound passes; true when it held.
bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds bound = std::chrono::seconds(20));

// Filter-list bytes: each name NUL-terminated, one more NUL at the end.

// A child cgroup made for one test under the cgroup v2 mount: a guard attached to it sees
// its processes only. Removed at the end, after what still runs in it is killed.
class TestCgroup {
public:
    TestCgroup();
    ~TestCgroup();
    TestCgroup(const TestCgroup&) = delete;
    TestCgroup& operator=(const TestCgroup&) = delete;

    // False when it could not be made: no cgroup v2 hierarchy, or not root.
    bool made() const { return !path_.empty(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A sysfs tree of fixture cameras laid out as the kernel lays out video4linux, their filter
// lists where the installer files them, and a device node for each, made with mknod.
class FixtureCameras {
public:
    explicit FixtureCameras(std::filesystem::path root);

    // A camera whose `dev` file holds number; returns its device node, which is missing when
    // it could not be made (not root). With a driver, the hardware is bound to it; with
    // sameHardwareAs, the entry is another node of that entry's hardware (a metadata node).
    // The class entry appears last, as the kernel makes it.
    std::filesystem::path add(const std::string& entry, DeviceNumber number,
                              const std::string& driver = {},
                              const std::string& sameHardwareAs = {});
    void setList(const std::string& entry, const char* listName, const std::string& bytes);
    // The class-wide list of every camera the driver drives.
    void setDriverList(const std::string& driver, const char* listName, const std::string& bytes);
    void removeList(const std::string& entry, const char* listName);

    std::filesystem::path sysRoot() const { return root_ / "sys"; }
    std::filesystem::path listRoot() const { return root_ / "lists"; }

private:
    std::filesystem::path listFile(const std::string& entry, const char* listName) const;

    std::filesystem::path root_;
};

// tarq_probe, started inside the cgroup: from a copy at a chosen path, as another user or
// under a chosen process id when asked. Killed and reaped at the end.
struct ProbeOptions {
    std::filesystem::path program;  // empty: the built probe itself
    uid_t user = 0;
    pid_t processId = 0;  // 0: whatever the kernel gives
    // For another user: its primary group (0: the number of the user) and its others.
    gid_t group = 0;
    std::vector<gid_t> groups = {};
    // A command that runs the probe (its path appended), such as nsenter; pid() is then the
    // launcher's.
    std::vector<std::string> launcher = {};
};

class Probe {
public:
    explicit Probe(const TestCgroup& cgroup, const ProbeOptions& options = {});
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    pid_t pid() const { return pid_; }
    // Sends one command line and returns the answer line; empty when none came.
    std::string ask(const std::string& command);
    // True once the probe has ended (it is reaped then).
    bool hasEnded();
    void end();

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    bool reaped_ = false;
    std::string pending_;
};

// The real tarqd from the build, its output appended to a log file.
class TarqdProcess {
public:
    // launcher: a command that runs tarqd (its path and arguments appended), such as unshare;
    // pid() is then the launcher's.
    TarqdProcess(std::string socketPath, std::vector<std::string> arguments,
                 std::filesystem::path logFile, std::vector<std::string> launcher = {});
    ~TarqdProcess();
    TarqdProcess(const TarqdProcess&) = delete;
    TarqdProcess& operator=(const TarqdProcess&) = delete;

    // Starts it and waits until it answers on its socket. False when it ended instead;
    // exitCode() then says why.
    bool start();
    // Sends the signal and reaps it; returns the wait status.
    int stop(int signal);
    int exitCode() const { return exitCode_; }
    pid_t pid() const { return pid_; }
    // The daemon itself: the launcher's child when there is a launcher.
    pid_t daemonId() const;
    // Where it pins its guard, unless the arguments chose.
    const std::string& pinFolder() const { return pinFolder_; }
    std::string log() const;

private:
    std::string socketPath_;
    std::vector<std::string> arguments_;
    std::filesystem::path logFile_;
    pid_t pid_ = -1;
    int exitCode_ = -1;
    bool launched_ = false;
    std::string pinFolder_;
};
