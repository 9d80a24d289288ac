#pragma once

// Who a process runs as, and which run of a process id it is. A name that a sandbox gives
// itself is only as trustworthy as the user who started it, so the deciding side asks who
// that was. Plain C++, shared by every side.

#include <cstdint>
#include <optional>

struct ProcessOwner {
    std::uint32_t realUser;   // the real user id the process runs as
    std::uint64_t startTime;  // when it started, in the system's ticks since boot
};

// The owner of a running process; none when it cannot be read (it ended, the id is 0 or
// below, or the system has no such user ids).
std::optional<ProcessOwner> queryProcessOwner(std::int32_t processId);

// The real user id this program runs as; none where the system has no such ids.
std::optional<std::uint32_t> ownRealUser();
