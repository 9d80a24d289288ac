#pragma once

// Process id to its program, as the controller and the window use it. The paths are the
// system's bytes held losslessly as text (program_text.h): they compare and are stored as
// those bytes, and only their display turns bytes that are not UTF-8 into replacement
// characters.

#include <QString>
#include <cstdint>
#include <string>

// The process's program name (program_name.h): on Linux the path of its executable only when
// that cannot be borrowed, or a Flatpak app's `flatpak:` name; empty when it has none. The
// lists are decided by it.
QString processImagePath(std::int32_t processId);
// File name of the process's executable, without folder, for display; empty when it cannot
// be read.
QString processBaseName(std::int32_t processId);

// The program of a listed process: the path the driver read when the process first asked,
// when it sent one (it can read every user's processes), else this program's own query.
QString programPathOf(std::int32_t processId, const std::string& driverPath);
// The same program's file name, without folder.
QString programBaseNameOf(std::int32_t processId, const std::string& driverPath);
