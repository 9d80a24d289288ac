/*
 * Answers user and start-time queries from the text files under /proc. One path opens them by
 * process id, the other through a folder descriptor the caller holds, and both hand the status
 * text to the same parser. The query by id needs the status and the stat file together, so a
 * failed read or parse of either gives none instead of a half-filled result.
 */
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "process_owner.h"

namespace {

std::optional<std::string> readProcFile(std::int32_t processId, const char* name) {
    std::ifstream in("/proc/" + std::to_string(processId) + "/" + name);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return in.bad() ? std::nullopt : std::optional(text.str());
}

// The real user id: the first number of the status file's "Uid:" line.
std::optional<std::uint32_t> realUserOf(const std::string& status) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("Uid:")) {
            // Skipping the four characters of the label leaves the numbers, and the extraction
            // passes over the blank before the first: "Uid:\t1000\t1001" gives 1000.
            std::istringstream fields(line.substr(4));
            std::uint32_t user = 0;
            return fields >> user ? std::optional(user) : std::nullopt;
        }
    }
    return std::nullopt;
}

// The 22nd field of the stat file. The command name in the second field may hold spaces
// and parentheses, so the fields are counted from its closing parenthesis, the last one.
std::optional<std::uint64_t> startTimeOf(const std::string& stat) {
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // What follows the parenthesis starts at field 3, so the loop discards the 19 fields 3 to 21
    // and the next read is field 22.
    for (int number = 3; number < 22; ++number) {
        if (!(fields >> field)) {
            return std::nullopt;
        }
    }
    if (!(fields >> field)) {
        return std::nullopt;
    }
    std::uint64_t ticks = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    // A value too large for 64 bits is reported as an error, and the end check refuses a field
    // with trailing characters, such as "12x", which would otherwise pass as 12.
    return error == std::errc() && end == field.data() + field.size() ? std::optional(ticks)
                                                                      : std::nullopt;
}

}  // namespace

std::optional<ProcessOwner> queryProcessOwner(std::int32_t processId) {
    if (processId <= 0) {
        return std::nullopt;
    }
    const std::optional<std::string> status = readProcFile(processId, "status");
    const std::optional<std::string> stat = readProcFile(processId, "stat");
    if (!status || !stat) {
        return std::nullopt;
    }
    const std::optional<std::uint32_t> user = realUserOf(*status);
    const std::optional<std::uint64_t> started = startTimeOf(*stat);
    if (!user || !started) {
        return std::nullopt;
    }
    return ProcessOwner{*user, *started};
}

std::optional<std::uint32_t> queryRealUserAt(int procDirFd) {
    const int file = ::openat(procDirFd, "status", O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return std::nullopt;
    }
    std::string status;
    char chunk[1024];
    // Reads until the end of the file or an error. If nothing was read, the parser finds no "Uid:"
    // line and the result is none.
    for (ssize_t n; (n = ::read(file, chunk, sizeof chunk)) > 0;) {
        status.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(file);
    return realUserOf(status);
}

std::optional<std::uint32_t> ownRealUser() {
    return static_cast<std::uint32_t>(::getuid());
}
