#pragma once

// Process id to its program, as the controller and the window use it.

#include <QString>
#include <cstdint>

// Full path of the process's executable; empty when it cannot be read.
QString processImagePath(std::int32_t processId);
// File name of the process's executable, without folder; empty when it cannot be read.
QString processBaseName(std::int32_t processId);
