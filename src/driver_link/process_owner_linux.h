#pragma once

// The Linux side of process_owner.h, for a caller that holds a process's /proc folder open
// (and so knows it is the process it means, not one that took its id).

#include <cstdint>
#include <optional>

#include "process_owner.h"

// The real user id of the process whose /proc folder this is; none once it has ended.
std::optional<std::uint32_t> queryRealUserAt(int procDirFd);
