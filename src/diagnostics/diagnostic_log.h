#pragma once

// camwarden's one channel for diagnostics: the fixed lines the program writes for whoever
// started it from a terminal or reads its journal. Messages for the user go through the
// window instead.

#include <string_view>

enum class DiagnosticStream { Output, Error };

// Writes each line of `text` to standard output or standard error, ended by a newline, and
// flushes them, so that no line is lost or interleaved when the program ends at once. An
// empty text is one empty line.
void logDiagnostic(DiagnosticStream stream, std::string_view text);
