#pragma once

// Who may use the control socket: root, the users and the members of the groups the
// administrator named, by the credentials the kernel fixed when the peer connected. Never by
// the peer's executable: a peer can execute another program after it connected, and any
// program of a user can run camwarden's file with a preloaded library.

#include <sys/types.h>

#include <string>
#include <vector>

#include "protocol_server.h"

struct PeerAccessList {
    std::vector<uid_t> users;
    std::vector<gid_t> groups;
};

// Root always; others when their user is listed, or their primary or a supplementary group.
bool mayUseControlSocket(const PeerCredentials& peer, const PeerAccessList& access);

// The access list of the names given; with no names at all, the members of defaultGroup when
// that group exists (else root alone). False, with error naming it, when a given name is
// unknown: an administrator who named a group must not get a guard that silently serves no one.
bool resolvePeerAccessList(const std::vector<std::string>& users,
                           const std::vector<std::string>& groups, const std::string& defaultGroup,
                           PeerAccessList& access, std::string& error);
