#pragma once

// tarqd's log is read line by line (journald, grep, an administrator), and program names are
// chosen by whoever names a file: a newline in one would make a line of its own. Log text
// therefore carries control bytes, bytes that are not UTF-8 and backslashes as escapes.

#include <string>
#include <string_view>

// The text with each control byte (C0, DEL and the C1 characters), each byte that is not part
// of a valid UTF-8 sequence and each backslash written as \xNN (\\ for the backslash).
std::string escapeLogText(std::string_view text);
