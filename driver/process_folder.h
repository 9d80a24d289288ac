#pragma once

// A process's /proc folder and what tarqd reads there, shared by the looks at a camera's
// holders: the holder sweep of a Block and the camera's users.

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "owned_fd.h"

// What /proc/PID/stat tells of a process: its parent, and its start time (clock ticks after
// boot), which with the id names one process, since an id is given again only later.
struct ProcessStat {
    pid_t parent = 0;
    std::uint64_t start = 0;
};

// The stat file at path below the folder at (a /proc folder, or /proc itself with "PID/stat").
std::optional<ProcessStat> readStat(int at, const char* path);

// True for the names of /proc's process folders: decimal digits only.
bool isProcessId(const char* name);

// /proc/PID of the pidfd's process: opened, then the pidfd checked, since while the process
// has not ended its id cannot name another. Invalid once it has ended.
OwnedFd openProcessDir(pid_t process, int pidfd);
