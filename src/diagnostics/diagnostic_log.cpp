#include "diagnostic_log.h"

#include <cstdio>

void logDiagnostic(DiagnosticStream stream, std::string_view text) {
    std::FILE* file = stream == DiagnosticStream::Output ? stdout : stderr;
    // An empty text is one empty line; a newline at the end only ends the last line.
    do {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        std::fwrite(line.data(), 1, line.size(), file);
        std::fputc('\n', file);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    } while (!text.empty());
    // A diagnostic that cannot be written has nowhere else to go.
    std::fflush(file);
}
