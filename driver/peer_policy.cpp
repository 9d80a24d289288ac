/*
 * Turns user and group names into numeric ids, then judges a peer by comparing numbers alone.
 * resolvePeerAccessList fills the access list from the passwd and group databases;
 * mayUseControlSocket reads only that list and the peer's credentials, so a change in the
 * databases counts only once the list is resolved again.
 */
#include "peer_policy.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace {

// Entry is passwd or group, lookup the matching reentrant call. The strings of the returned entry
// point into buffer, which is gone by then: callers may read only its numeric fields.
template <typename Entry, typename Lookup>
auto findEntry(const std::string& name, Lookup lookup) -> std::optional<Entry> {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 1024);
    for (;;) {
        Entry entry{};
        Entry* found = nullptr;
        const int result = lookup(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        // The record did not fit, so the buffer doubles and the lookup runs again: 1024 bytes,
        // then 2048, then 4096.
        if (result == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (result != 0 || found == nullptr) {
            return std::nullopt;
        }
        return entry;
    }
}

std::optional<uid_t> userId(const std::string& name) {
    const auto entry = findEntry<passwd>(name, ::getpwnam_r);
    return entry ? std::optional<uid_t>(entry->pw_uid) : std::nullopt;
}

std::optional<gid_t> groupId(const std::string& name) {
    const auto entry = findEntry<group>(name, ::getgrnam_r);
    return entry ? std::optional<gid_t>(entry->gr_gid) : std::nullopt;
}

template <typename Id>
bool contains(const std::vector<Id>& ids, Id id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

bool mayUseControlSocket(const PeerCredentials& peer, const PeerAccessList& access) {
    if (peer.uid == 0 || contains(access.users, peer.uid) || contains(access.groups, peer.gid)) {
        return true;
    }
    // The primary group was compared above by itself, since the supplementary list need not
    // contain it.
    return std::any_of(peer.groups.begin(), peer.groups.end(),
                       [&](gid_t group) { return contains(access.groups, group); });
}

bool resolvePeerAccessList(const std::vector<std::string>& users,
                           const std::vector<std::string>& groups, const std::string& defaultGroup,
                           PeerAccessList& access, std::string& error) {
    // Nothing of an earlier list survives. After a false return the list may hold the ids resolved
    // before the unknown name, so it is not to be used.
    access = {};
    // The default group counts only when both lists are empty: naming a single user already leaves
    // its members out.
    if (users.empty() && groups.empty()) {
        if (const auto group = groupId(defaultGroup)) {
            access.groups.push_back(*group);
        }
        return true;
    }
    for (const std::string& name : users) {
        const auto id = userId(name);
        if (!id) {
            error = "no such user: " + name;
            return false;
        }
        access.users.push_back(*id);
    }
    for (const std::string& name : groups) {
        const auto id = groupId(name);
        if (!id) {
            error = "no such group: " + name;
            return false;
        }
        access.groups.push_back(*id);
    }
    return true;
}
