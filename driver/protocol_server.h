#pragma once

// Serves the control protocol on a SOCK_SEQPACKET Unix socket for several clients at
// once. It never blocks: the owner polls the descriptors it hands out and passes the
// results back, so the server fits into the owner's one poll loop.

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "process_table.h"

struct PeerCredentials {
    pid_t pid;
    uid_t uid;
    gid_t gid;
};

// Trusts root and the user the server runs as.
bool isRootOrSameUser(const PeerCredentials& peer);

class ProtocolServer {
public:
    // Decides once per connection whether the peer is obeyed; an untrusted peer's every
    // request is answered with kStatusRefused and changes nothing.
    using PeerCheck = std::function<bool(const PeerCredentials&)>;
    // Told of every verdict that was put in force, after the table changed.
    using VerdictListener = std::function<void(std::int32_t processId, Verdict verdict)>;

    explicit ProtocolServer(ProcessTable& table, PeerCheck peerCheck = isRootOrSameUser);
    ~ProtocolServer();
    ProtocolServer(const ProtocolServer&) = delete;
    ProtocolServer& operator=(const ProtocolServer&) = delete;

    // Binds and listens at path. A stale socket file nobody answers on is replaced; one
    // that a live server answers on is an error.
    bool listen(const std::string& path, std::string& error);
    // Drops every client, stops listening and removes the socket file.
    void close();
    bool isListening() const { return listenFd_ >= 0; }

    void setVerdictListener(VerdictListener listener) { verdictListener_ = std::move(listener); }

    // The descriptors to poll for input; pass the polled array back to handleEvents.
    std::vector<pollfd> pollDescriptors() const;
    void handleEvents(const std::vector<pollfd>& polled);

    std::size_t clientCount() const { return clients_.size(); }

private:
    void acceptClients();
    // False when the client is to be dropped.
    struct Client {
        int fd;
        bool trusted;
    };
    bool serveClient(const Client& client);
    void dropClient(int fd);
    std::vector<Client>::iterator findClient(int fd);

    ProcessTable& table_;
    PeerCheck peerCheck_;
    VerdictListener verdictListener_;
    std::string path_;
    int listenFd_ = -1;
    std::vector<Client> clients_;
};
