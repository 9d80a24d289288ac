#pragma once

// The connections that asked for events (Subscribe), and the events each still has to get.
// Bursts coalesce: a client has at most one unsent event of each kind, and a newer one takes
// its place, so what waits for a client never grows. Sends never block; a client whose socket
// stays full while many events come is to be dropped, as a client that does not read its
// answers is.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "filter_packet.h"

// Events that found a subscriber's socket full, in a row, before it is dropped: it reads
// nothing, and would only ever see stale events.
inline constexpr std::size_t kMaxEventsFindingSocketFull = 64;
// The send buffer of an event connection: room for a few events in the kernel, so that a
// subscriber that does not read holds little memory.
inline constexpr int kEventSendBufferBytes = 4096;

// What CountGuardedDevices answers.
struct GuardedCount {
    std::uint32_t nodes = 0;
    std::uint32_t cameras = 0;
};

// What CountUses answers: the uses a client sees now, and its counter of begins and ends.
struct UseCount {
    std::uint32_t uses = 0;
    std::uint32_t changes = 0;
};

class EventSubscribers {
public:
    // fd is a connected, non-blocking socket of a peer of that user, owned by the caller.
    void add(int fd, uid_t user);
    void remove(int fd);
    bool contains(int fd) const;
    // Unsent events wait for the socket to be writable.
    bool hasUnsent(int fd) const;
    std::size_t size() const { return subscribers_.size(); }

    // A process of user asked in a way someone must decide about: the change counter moved to
    // allChanges (every user's) and usersChanges (that user's). Root's subscribers get every
    // user's, any other only its own user's.
    void postRequest(uid_t user, std::uint32_t allChanges, std::uint32_t usersChanges);
    // What is guarded changed: every subscriber gets it.
    void postGuarded(GuardedCount count);
    // A use of a camera by a process of user began or ended. Root's subscribers get every
    // user's (all: the uses now and the counter), any other only its own user's (own).
    void postUse(uid_t user, UseCount all, UseCount own);

    // Sends what waits, as far as the sockets take it; returns the subscribers to drop (their
    // socket failed, or stayed full past the bound).
    std::vector<int> send();

private:
    struct Subscriber {
        int fd;
        uid_t user;
        // By kind, the newest unsent event.
        std::optional<FilterPacket> request;
        std::optional<FilterPacket> guarded;
        std::optional<FilterPacket> use;
        // New events that found the socket full since one last went out.
        std::size_t foundFull = 0;
        bool posted = false;  // an event came since the last send
    };
    // False when the subscriber is to be dropped.
    static bool sendTo(Subscriber& subscriber);

    std::vector<Subscriber> subscribers_;
};
