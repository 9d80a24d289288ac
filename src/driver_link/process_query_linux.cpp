#include <unistd.h>

#include <string>
#include <string_view>

#include "process_query.h"

std::string queryProcessImagePath(std::int32_t processId) {
    if (processId <= 0) {
        return {};
    }
    const std::string link = "/proc/" + std::to_string(processId) + "/exe";
    // No fixed cut: grow the buffer until the whole target fits.
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
        if (n <= 0) {
            return {};
        }
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            // A running program whose file was replaced (every package upgrade does this) or
            // removed is still that program: the kernel only marks its old name.
            constexpr std::string_view kReplaced = " (deleted)";
            if (target.ends_with(kReplaced)) {
                target.resize(target.size() - kReplaced.size());
            }
            return target;
        }
        target.resize(target.size() * 2);
    }
}

std::string queryProcessBaseName(std::int32_t processId) {
    // Not /proc/PID/comm: the kernel cuts that at 15 bytes.
    const std::string path = queryProcessImagePath(processId);
    return path.substr(path.rfind('/') + 1);
}
