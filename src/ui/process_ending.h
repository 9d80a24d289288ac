#pragma once

#include <cstdint>

// Ends a process at once. Never signals an id of 0 or below (on Linux those mean "my
// process group" or "every process I may signal") or the program itself. True when
// the process was told to end.
bool endProcess(std::int32_t processId);
