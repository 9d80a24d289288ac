#pragma once

// Serves the control protocol on a SOCK_SEQPACKET Unix socket for several clients at
// once. It never blocks: the owner polls the descriptors it hands out and passes the
// results back, so the server fits into the owner's one poll loop.

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event_subscribers.h"
#include "filter_packet.h"
#include "process_table.h"

// What the kernel fixed about a peer when it connected (SO_PEERCRED, SO_PEERGROUPS): it
// cannot change them afterwards, whatever it executes.
struct PeerCredentials {
    pid_t pid;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;  // supplementary
};

// Trusts root and the user the server runs as.
bool isRootOrSameUser(const PeerCredentials& peer);

// Connections served at once; one more is closed at once, so that nobody can use up the
// server's descriptors. Root's connections count only towards the total.
inline constexpr std::size_t kMaxClients = 256;
inline constexpr std::size_t kMaxClientsPerUser = 16;

class ProtocolServer {
public:
    // Decides once per connection whether the peer may use the control socket: read the list
    // and give verdicts. Who asks for a camera is private too, so every request of any other
    // peer is answered with kStatusRefused and changes nothing.
    using PeerCheck = std::function<bool(const PeerCredentials&)>;
    // Decides a verdict for the table entry it names (see verdictEntry) before the client is
    // answered, and returns the answer's status: kStatusDone once it holds, kStatusRefused
    // when it is not for that entry's process image, kStatusNotInForce when it could not be
    // put in force. Without one, the table entry takes the verdict.
    // origin says who gave it and how (the request's result word, kVerdictSource*).
    struct VerdictOrigin {
        uid_t clientUser = 0;
        std::uint32_t source = kVerdictSourceUnsaid;
    };
    using VerdictListener = std::function<std::uint32_t(std::size_t tableIndex, Verdict verdict,
                                                        const VerdictOrigin& origin)>;
    // Told of a ReadEntry before it is answered, with the entry's table position, so that the
    // owner can bring the entry up to date.
    using EntryRefresher = std::function<void(std::size_t tableIndex)>;
    // Answers CountChanges for a client of that user (root: every user's changes); without
    // one the command is refused as unknown.
    using ChangeCounter = std::function<std::uint32_t(uid_t clientUser)>;
    // Answers the camera-activity commands (CountUses, ReadUse, ReadHistory) for a client of
    // that user with the whole answer's bytes; none refuses the request. Without one they are
    // refused as unknown.
    using ActivityAnswerer =
        std::function<std::optional<std::vector<std::byte>>(uid_t clientUser, const FilterPacket&)>;

    explicit ProtocolServer(ProcessTable& table, PeerCheck peerCheck = isRootOrSameUser);
    ~ProtocolServer();
    ProtocolServer(const ProtocolServer&) = delete;
    ProtocolServer& operator=(const ProtocolServer&) = delete;

    // Binds and listens at path, connectable by every local user (the peer check decides
    // who may do what). A stale socket file nobody answers on is replaced; one that a live
    // server answers on is an error.
    bool listen(const std::string& path, std::string& error);
    // Drops every client, stops listening and removes the socket file.
    void close();
    bool isListening() const { return listenFd_ >= 0; }

    void setVerdictListener(VerdictListener listener) { verdictListener_ = std::move(listener); }
    void setEntryRefresher(EntryRefresher refresher) { entryRefresher_ = std::move(refresher); }
    void setChangeCounter(ChangeCounter counter) { changeCounter_ = std::move(counter); }
    void setActivityAnswerer(ActivityAnswerer answerer) { activityAnswerer_ = std::move(answerer); }
    // Without one, CountGuardedDevices is refused like any unknown command.
    void setGuardedCounter(std::function<GuardedCount()> counter) {
        guardedCounter_ = std::move(counter);
    }

    // Events for the clients that subscribed; they go out at the end of the next
    // handleEvents, so that a burst within one turn of the owner's loop is one event.
    void postRequestEvent(uid_t user, std::uint32_t allChanges, std::uint32_t usersChanges) {
        subscribers_.postRequest(user, allChanges, usersChanges);
    }
    void postGuardedEvent(GuardedCount count) { subscribers_.postGuarded(count); }
    void postUseEvent(uid_t user, UseCount all, UseCount own) {
        subscribers_.postUse(user, all, own);
    }

    // The descriptors to poll for input (and for output, where events wait); pass the polled
    // array back to handleEvents, which answers at most one request per client and then sends
    // the events that wait.
    std::vector<pollfd> pollDescriptors() const;
    void handleEvents(const std::vector<pollfd>& polled);

    std::size_t clientCount() const { return clients_.size(); }
    std::size_t subscriberCount() const { return subscribers_.size(); }

private:
    struct Client {
        int fd;
        uid_t uid;
        bool trusted;
    };
    void acceptClients();
    bool hasRoomFor(uid_t uid) const;
    // False when the client is to be dropped.
    bool serveClient(const Client& client);
    // The answer to a trusted client's request, over the entries it sees; programPath is set
    // to the path a ReadEntry answer carries.
    FilterPacket answerFor(const Client& client, const FilterPacket& request,
                           std::string_view& programPath);
    // The reply to a trusted client's request on a connection that is not an event one.
    std::vector<std::byte> replyTo(const Client& client, const FilterPacket& request,
                                   FilterPacket& answer);
    void dropClient(int fd);
    std::vector<Client>::iterator findClient(int fd);

    ProcessTable& table_;
    PeerCheck peerCheck_;
    VerdictListener verdictListener_;
    EntryRefresher entryRefresher_;
    ChangeCounter changeCounter_;
    ActivityAnswerer activityAnswerer_;
    std::function<GuardedCount()> guardedCounter_;
    std::string path_;
    int listenFd_ = -1;
    std::vector<Client> clients_;
    // Clients that subscribed: counted among clients_, bound by the same limits.
    EventSubscribers subscribers_;
};
