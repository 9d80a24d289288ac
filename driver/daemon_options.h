#pragma once

// tarqd's command line. The service runs it without options; tests point it at fixtures.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The group whose members may use the control socket when no --allow-* option is given.
inline constexpr const char* kDefaultControlGroup = "camwarden";

struct DaemonOptions {
    std::string socketPath = "/run/FilterMasterDevice";
    std::string sysRoot = "/sys";
    std::string filterLists = "/etc/tarq/devices";
    // Empty: the root of the cgroup v2 hierarchy, which holds every process.
    std::string cgroup;
    // Where the guard and its maps stay while tarqd is not running (a BPF file system).
    std::string pinFolder = "/sys/fs/bpf/tarq";
    // Besides root, who may read the list and give verdicts. Both empty: the members of
    // kDefaultControlGroup, when that group exists.
    std::vector<std::string> allowedUsers;
    std::vector<std::string> allowedGroups;
    // Where the guarded devices' nodes are, by their video4linux names.
    std::string devFolder = "/dev";
    // tarqd's history of camera activity (its own SQLite file), and its bounds.
    std::string historyPath = "/var/lib/tarq/history.db";
    std::uint32_t historyDays = 90;
    std::uint32_t historyEvents = 100000;
};

struct ParsedCommandLine {
    std::optional<DaemonOptions> options;  // none: print `message` and stop
    std::string message;
    bool failed = false;
};

// Options as "--name VALUE" or "--name=VALUE"; "--help" asks for the usage, "--version" for
// the version.
ParsedCommandLine parseDaemonOptions(const std::vector<std::string>& arguments);

std::string daemonUsage();
std::string daemonVersion();
