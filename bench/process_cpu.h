#pragma once

// What a process has cost so far, for the benchmarks that measure a daemon's share of a core.

#include <sys/types.h>

// User and system CPU seconds the process has used, read from /proc.
double processCpuSeconds(pid_t process);
