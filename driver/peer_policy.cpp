#include "peer_policy.h"

#include <unistd.h>

#include <string_view>

std::string processExecutable(pid_t pid) {
    if (pid <= 0) {
        return {};
    }
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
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

bool mayGiveVerdicts(const PeerCredentials& peer, const std::string& trustedProgram) {
    if (peer.uid == 0) {
        return true;
    }
    std::string executable = processExecutable(peer.pid);
    // A camwarden started before its file was replaced by an update is camwarden still:
    // only root can write to where it is installed.
    constexpr std::string_view kDeleted = " (deleted)";
    if (executable.ends_with(kDeleted)) {
        executable.resize(executable.size() - kDeleted.size());
    }
    return !trustedProgram.empty() && executable == trustedProgram;
}
