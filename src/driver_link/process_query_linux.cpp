#include <unistd.h>

#include <string>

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
