#include "peer_policy.h"

#include "process_query.h"

#include <unistd.h>

#include <string_view>

bool mayGiveVerdicts(const PeerCredentials& peer, const std::string& trustedProgram) {
    if (peer.uid == 0) {
        return true;
    }
    std::string executable = queryProcessImagePath(peer.pid);
    // A camwarden started before its file was replaced by an update is camwarden still:
    // only root can write to where it is installed.
    constexpr std::string_view kDeleted = " (deleted)";
    if (executable.ends_with(kDeleted)) {
        executable.resize(executable.size() - kDeleted.size());
    }
    return !trustedProgram.empty() && executable == trustedProgram;
}
