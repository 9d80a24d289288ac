/*
 * Holds the newest unsent event of each kind for each subscriber and sends them when the caller
 * asks. The post methods only fill or overwrite these slots; send empties them in turn and names
 * the subscribers to give up. Closing a descriptor and calling remove are left to the caller.
 */
#include "event_subscribers.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "control_request.h"

namespace {

FilterPacket eventMessage(EventKind kind, std::uint32_t value, std::uint32_t otherValue = 0) {
    return {Subscribe, static_cast<std::int32_t>(kind), 0, value, otherValue, kStatusDone};
}

}  // namespace

void EventSubscribers::add(int fd, uid_t user) {
    // Not fatal when refused: the socket's default buffer only holds more.
    const int bytes = kEventSendBufferBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    subscribers_.push_back({fd, user, std::nullopt, std::nullopt, std::nullopt, 0, false});
}

void EventSubscribers::remove(int fd) {
    std::erase_if(subscribers_, [fd](const Subscriber& subscriber) { return subscriber.fd == fd; });
}

bool EventSubscribers::contains(int fd) const {
    return std::any_of(subscribers_.begin(), subscribers_.end(),
                       [fd](const Subscriber& subscriber) { return subscriber.fd == fd; });
}

// An idle socket is nearly always writable, so a loop that waited for that with nothing unsent
// would wake without end.
bool EventSubscribers::hasUnsent(int fd) const {
    return std::any_of(subscribers_.begin(), subscribers_.end(), [fd](const Subscriber& s) {
        return s.fd == fd && (s.request || s.guarded || s.use);
    });
}

// Overwriting an unsent event loses nothing the client needs, since it carries the counter itself
// and not a step: after 5 and then 6, a client that got neither reads just 6.
void EventSubscribers::postRequest(uid_t user, std::uint32_t allChanges,
                                   std::uint32_t usersChanges) {
    for (Subscriber& subscriber : subscribers_) {
        if (subscriber.user == 0) {
            subscriber.request = eventMessage(RequestEvent, allChanges);
            subscriber.posted = true;
        } else if (subscriber.user == user) {
            subscriber.request = eventMessage(RequestEvent, usersChanges);
            subscriber.posted = true;
        }
    }
}

void EventSubscribers::postGuarded(GuardedCount count) {
    for (Subscriber& subscriber : subscribers_) {
        subscriber.guarded = eventMessage(GuardedEvent, count.nodes, count.cameras);
        subscriber.posted = true;
    }
}

void EventSubscribers::postUse(uid_t user, UseCount all, UseCount own) {
    for (Subscriber& subscriber : subscribers_) {
        if (subscriber.user == 0) {
            subscriber.use = eventMessage(UseEvent, all.uses, all.changes);
            subscriber.posted = true;
        } else if (subscriber.user == user) {
            subscriber.use = eventMessage(UseEvent, own.uses, own.changes);
            subscriber.posted = true;
        }
    }
}

// A subscriber named here stays in the list, and would be tried again at the next send, until
// remove is called for it.
std::vector<int> EventSubscribers::send() {
    std::vector<int> dropped;
    for (Subscriber& subscriber : subscribers_) {
        if ((subscriber.request || subscriber.guarded || subscriber.use) && !sendTo(subscriber)) {
            dropped.push_back(subscriber.fd);
        }
    }
    return dropped;
}

bool EventSubscribers::sendTo(Subscriber& subscriber) {
    // The kinds in a fixed order; each message is one packet, so a partial send cannot be.
    for (std::optional<FilterPacket>* event :
         {&subscriber.guarded, &subscriber.request, &subscriber.use}) {
        if (!*event) {
            continue;
        }
        const std::vector<std::byte> message = encodeAnswer(**event);
        ssize_t sent;
        do {
            sent =
                ::send(subscriber.fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Kept for when it is writable; a newer event of the kind takes its place. Only
            // new events count towards the bound, not how often the loop came by.
            if (std::exchange(subscriber.posted, false)) {
                ++subscriber.foundFull;
            }
            // The 64th new event in a row to find the socket full makes this false, and the
            // subscriber is dropped; at 63 it is kept. Returning here also leaves the later kinds
            // waiting, which keeps the order.
            return subscriber.foundFull < kMaxEventsFindingSocketFull;
        }
        // Any other error lands here too, as sent is then -1. MSG_NOSIGNAL makes a closed peer
        // such an error instead of a SIGPIPE that would end the process.
        if (sent != static_cast<ssize_t>(message.size())) {
            return false;
        }
        event->reset();
        // One message taken shows that the client reads, so the row of full sockets starts again
        // from 0.
        subscriber.foundFull = 0;
    }
    subscriber.posted = false;
    return true;
}
