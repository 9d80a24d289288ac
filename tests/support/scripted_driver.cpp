/*
 * Runs a Unix-domain SOCK_SEQPACKET server on its own thread, hands each request of the right size
 * to the test's script and sends back the bytes it returns. The thread sleeps in poll over the
 * listening socket, an eventfd and the connected clients; the destructor writes to the eventfd to
 * end that loop and joins before closing the descriptors. The request log is shared with the
 * test's thread under a mutex and the connection count is atomic, while the client list belongs to
 * the serving thread alone.
 */
#include "scripted_driver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

ScriptedDriver::ScriptedDriver(std::string path, Script script, Serving serving)
    : path_(std::move(path)), script_(std::move(script)), serving_(serving) {
    listenFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    ::unlink(path_.c_str());
    // A socket file left at this path would make bind fail with EADDRINUSE, hence the unlink
    // before it.
    if (listenFd_ < 0 ||
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 8) != 0) {
        throw std::runtime_error("scripted driver cannot listen at " + path_);
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last because serve() uses both descriptors at once.
    thread_ = std::thread([this] { serve(); });
}

ScriptedDriver::~ScriptedDriver() {
    // An eventfd takes eight-byte writes, and its count stays readable, so the wake-up is not lost
    // if the thread is not yet in poll.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
    ::close(wakeFd_);
    ::close(listenFd_);
    ::unlink(path_.c_str());
}

void ScriptedDriver::serve() {
    std::vector<int> clients;
    for (;;) {
        // In turn: the next connection waits in the backlog until the one served hangs up.
        const bool accepting = serving_ == Serving::atOnce || clients.empty();
        // Slots 0 and 1 are fixed and clients start at 2. Asking for no events on the listening
        // socket keeps a waiting connection from waking poll over and over.
        std::vector<pollfd> descriptors{{listenFd_, static_cast<short>(accepting ? POLLIN : 0), 0},
                                        {wakeFd_, POLLIN, 0}};
        for (const int client : clients) {
            descriptors.push_back({client, POLLIN, 0});
        }
        if (::poll(descriptors.data(), descriptors.size(), -1) < 0) {
            continue;
        }
        if (descriptors[1].revents != 0) {
            break;
        }
        // Walks the polled snapshot, so erasing from clients does not disturb the loop.
        for (std::size_t i = 2; i < descriptors.size(); ++i) {
            if (descriptors[i].revents != 0 && !answerOne(descriptors[i].fd)) {
                ::close(descriptors[i].fd);
                std::erase(clients, descriptors[i].fd);
            }
        }
        if (descriptors[0].revents != 0) {
            if (const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
                client >= 0) {
                ++connections_;
                clients.push_back(client);
            }
        }
    }
    for (const int client : clients) {
        ::close(client);
    }
}

bool ScriptedDriver::answerOne(int client) {
    std::byte message[64];
    const ssize_t n = ::recv(client, message, sizeof message, 0);
    if (n <= 0) {
        return false;  // the client hung up
    }
    // A packet socket keeps message boundaries, so one recv is one request. A message of another
    // size is neither logged nor answered, and the connection stays open.
    if (n != static_cast<ssize_t>(kRequestSize)) {
        return true;
    }
    const FilterPacket request{readWord(message, 0),
                               static_cast<std::int32_t>(readWord(message, 1)),
                               readWord(message, 2),
                               readWord(message, 3),
                               0,
                               0};
    {
        // Logged before the reply, so a client holding its answer finds its request in requests().
        // The lock ends before the script runs, which may therefore call requests() itself.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    if (const std::optional<Bytes> reply = script_(request)) {
        ::send(client, reply->data(), reply->size(), MSG_NOSIGNAL);
    }
    return true;
}

std::vector<FilterPacket> ScriptedDriver::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::uint32_t> ScriptedDriver::commands() const {
    std::vector<std::uint32_t> commands;
    for (const FilterPacket& request : requests()) {
        commands.push_back(request.command);
    }
    return commands;
}

ScriptedDriver::Bytes ScriptedDriver::message(const FilterPacket& answer,
                                              const std::string& programPath) {
    // The vector starts zeroed, so the extra byte is already the NUL: "/usr/bin/cheese" adds 15 +
    // 1 bytes.
    Bytes bytes(kAnswerSize + (programPath.empty() ? 0 : programPath.size() + 1));
    const std::uint32_t words[] = {
        answer.command,      static_cast<std::uint32_t>(answer.processId),
        answer.index,        answer.result,
        answer.requestCount, answer.status};
    for (std::size_t i = 0; i < std::size(words); ++i) {
        writeWord(bytes.data(), i, words[i]);
    }
    std::memcpy(bytes.data() + kAnswerSize, programPath.data(), programPath.size());
    return bytes;
}

ScriptedDriver::Bytes ScriptedDriver::echo(const FilterPacket& request, std::uint32_t result,
                                           std::uint32_t status, const std::string& programPath) {
    return message({request.command, request.processId, request.index, result, 0, status},
                   programPath);
}
