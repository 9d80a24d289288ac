#pragma once

// The cgroup the guard is attached to: the root of the cgroup v2 hierarchy, wherever it is
// mounted (/sys/fs/cgroup on a pure v2 system, /sys/fs/cgroup/unified in hybrid mode), or a
// cgroup named on the command line.

#include <optional>
#include <string>
#include <string_view>

// The mount point of the whole cgroup v2 hierarchy in a /proc/self/mountinfo text: the one at
// /sys/fs/cgroup when there is one, else the first. Mounts of a subtree do not count.
std::optional<std::string> findCgroup2Mount(std::string_view mountinfo);

// An open descriptor of the cgroup v2 root, or -1 with error set. When nothing has the
// hierarchy mounted, it is mounted for the moment it takes to open it and then unmounted
// again, so that nothing is left behind.
int openCgroup2Root(std::string& error);

// An open descriptor of the cgroup v2 directory at path, or -1 with error set.
int openCgroup(const std::string& path, std::string& error);
