#pragma once

// The operating system's view of a process: the executable it runs, in UTF-8 (on Linux
// the bytes as the system gives them, without the mark Linux adds to the name of a file
// that was replaced or removed while it runs); the empty string when the process cannot be
// read, has ended, or the id is 0 or below.

#include <cstdint>
#include <string>

std::string queryProcessImagePath(std::int32_t processId);
std::string queryProcessBaseName(std::int32_t processId);
