#include "protocol_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "control_request.h"

namespace {

bool makeAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

bool someoneListensAt(const sockaddr_un& address) {
    const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    const bool answered =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return answered;
}

// The credentials the kernel took at connect(); none when it will not tell them.
std::optional<PeerCredentials> peerCredentials(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return std::nullopt;
    }
    PeerCredentials peer{credentials.pid, credentials.uid, credentials.gid, {}};
    // The group list's size is not known beforehand: ERANGE says how much room it needs.
    std::vector<gid_t> groups(32);
    for (;;) {
        socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            break;
        }
        if (errno != ERANGE || size <= groups.size() * sizeof(gid_t)) {
            return std::nullopt;
        }
        groups.resize(size / sizeof(gid_t) + 1);
    }
    peer.groups = std::move(groups);
    return peer;
}

}  // namespace

bool isRootOrSameUser(const PeerCredentials& peer) {
    return peer.uid == 0 || peer.uid == ::geteuid();
}

ProtocolServer::ProtocolServer(ProcessTable& table, PeerCheck peerCheck)
    : table_(table), peerCheck_(std::move(peerCheck)) {}

ProtocolServer::~ProtocolServer() {
    close();
}

bool ProtocolServer::listen(const std::string& path, std::string& error) {
    close();
    sockaddr_un address;
    if (!makeAddress(path, address)) {
        error = "socket path is empty or too long: " + path;
        return false;
    }
    if (someoneListensAt(address)) {
        error = "another server already listens at " + path;
        return false;
    }
    ::unlink(path.c_str());

    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // Connecting needs write access to the socket file: every user may read the list.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        error = "cannot listen at " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    listenFd_ = fd;
    path_ = path;
    return true;
}

void ProtocolServer::close() {
    for (const Client& client : clients_) {
        subscribers_.remove(client.fd);
        ::close(client.fd);
    }
    clients_.clear();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        ::unlink(path_.c_str());
    }
}

std::vector<pollfd> ProtocolServer::pollDescriptors() const {
    std::vector<pollfd> descriptors;
    if (listenFd_ >= 0) {
        descriptors.push_back({listenFd_, POLLIN, 0});
    }
    for (const Client& client : clients_) {
        const auto output = subscribers_.hasUnsent(client.fd) ? POLLOUT : 0;
        descriptors.push_back({client.fd, static_cast<short>(POLLIN | output), 0});
    }
    return descriptors;
}

void ProtocolServer::handleEvents(const std::vector<pollfd>& polled) {
    for (const pollfd& entry : polled) {
        if (entry.revents == 0) {
            continue;
        }
        if (entry.fd == listenFd_ && listenFd_ >= 0) {
            acceptClients();
        } else if (const auto client = findClient(entry.fd); client != clients_.end()) {
            // Only writable: its events go out below.
            if ((entry.revents & ~POLLOUT) != 0 && !serveClient(*client)) {
                dropClient(entry.fd);
            }
        }
    }
    for (const int fd : subscribers_.send()) {
        dropClient(fd);
    }
}

void ProtocolServer::acceptClients() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;  // EAGAIN: nobody else is waiting
        }
        const std::optional<PeerCredentials> peer = peerCredentials(fd);
        if (!peer || !hasRoomFor(peer->uid)) {
            ::close(fd);
            continue;
        }
        clients_.push_back({fd, peer->uid, peerCheck_(*peer)});
    }
}

bool ProtocolServer::hasRoomFor(uid_t uid) const {
    if (clients_.size() >= kMaxClients) {
        return false;
    }
    const auto sameUser = static_cast<std::size_t>(
        std::count_if(clients_.begin(), clients_.end(),
                      [uid](const Client& client) { return client.uid == uid; }));
    return uid == 0 || sameUser < kMaxClientsPerUser;
}

bool ProtocolServer::serveClient(const Client& client) {
    // One request per turn: the owner's loop gets between any two, so that what it learned
    // before a request was sent (a new process, an ended one) is in the answer.
    std::byte message[64];
    ssize_t received;
    do {
        received = ::recv(client.fd, message, sizeof message, MSG_DONTWAIT | MSG_TRUNC);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (received == 0) {
        return false;  // the client hung up
    }
    const auto request = decodeRequest(message, static_cast<std::size_t>(received));
    // A malformed request, or any request of a peer that may not use the socket, gets a
    // refusal so that the client stays in step.
    FilterPacket answer{0, 0, 0, 0, 0, kStatusRefused};
    std::vector<std::byte> reply;
    // An event connection carries events only: a request on it is refused, so that its
    // client, which should not send one, still gets an answer.
    const bool subscribed = subscribers_.contains(client.fd);
    if (request && client.trusted && !subscribed) {
        reply = replyTo(client, *request, answer);
    } else {
        if (request) {
            answer = FilterPacket{request->command, request->processId, request->index, 0, 0,
                                  kStatusRefused};
        }
        reply = encodeAnswer(answer);
    }

    // A client that does not read its answers is dropped rather than waited for.
    const bool sent = ::send(client.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                      static_cast<ssize_t>(reply.size());
    // Events start after the answer, so that the client reads the answer first.
    if (sent && !subscribed && answer.command == Subscribe && answer.status == kStatusDone) {
        subscribers_.add(client.fd, client.uid);
    }
    return sent;
}

std::vector<std::byte> ProtocolServer::replyTo(const Client& client, const FilterPacket& request,
                                               FilterPacket& answer) {
    const bool activity = request.command == CountUses || request.command == ReadUse ||
                          request.command == ReadHistory;
    if (activity && activityAnswerer_) {
        if (std::optional<std::vector<std::byte>> reply = activityAnswerer_(client.uid, request)) {
            answer = {request.command, request.processId, request.index, 0, 0, kStatusDone};
            return std::move(*reply);
        }
        answer = {request.command, request.processId, request.index, 0, 0, kStatusRefused};
        return encodeAnswer(answer);
    }
    std::string_view programPath;
    answer = answerFor(client, request, programPath);
    return encodeAnswer(answer, programPath);
}

FilterPacket ProtocolServer::answerFor(const Client& client, const FilterPacket& request,
                                       std::string_view& programPath) {
    const EntryView view(client.uid);
    if (request.command == CountGuardedDevices && guardedCounter_) {
        const GuardedCount count = guardedCounter_();
        return {request.command, request.processId, request.index,
                count.nodes,     count.cameras,     kStatusDone};
    }
    if (request.command == Subscribe) {
        // The counter as it stands, for the client to compare the events' values with.
        return {request.command,
                request.processId,
                request.index,
                changeCounter_ ? changeCounter_(client.uid) : 0,
                0,
                kStatusDone};
    }
    if (request.command == CountChanges && changeCounter_) {
        return {request.command, request.processId, request.index, changeCounter_(client.uid), 0,
                kStatusDone};
    }
    if (const std::optional<Verdict> verdict = verdictOfCommand(request.command)) {
        FilterPacket answer{request.command, request.processId, request.index, 0, 0,
                            kStatusRefused};
        if (const auto position = verdictEntry(table_, request, view)) {
            if (verdictListener_) {
                answer.status = verdictListener_(*position, *verdict, {client.uid, request.result});
            } else {
                table_.entry(*position)->verdict = *verdict;
                answer.status = kStatusDone;
            }
        }
        return answer;
    }
    if (request.command == ReadEntry && entryRefresher_) {
        if (const auto position = view.tableIndex(table_, request.index)) {
            entryRefresher_(*position);
        }
    }
    const FilterPacket answer = answerRequest(table_, request, view);
    programPath = answerPath(table_, request, answer, view);
    return answer;
}

std::vector<ProtocolServer::Client>::iterator ProtocolServer::findClient(int fd) {
    return std::find_if(clients_.begin(), clients_.end(),
                        [fd](const Client& client) { return client.fd == fd; });
}

void ProtocolServer::dropClient(int fd) {
    subscribers_.remove(fd);
    ::close(fd);
    clients_.erase(findClient(fd));
}
