#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "filter_packet.h"

// A driver peer whose answers the test writes, for what the real server never does: answers
// to another request, short answers, silence. By default it serves one connection at a time,
// in turn, so a client that reconnects is served again by the same script; it may serve every
// connection at once instead, as a driver does for a client with several connections.
class ScriptedDriver {
public:
    using Bytes = std::vector<std::byte>;
    // The message to answer a request with; none to stay silent (the connection is held
    // until the client gives up on it).
    using Script = std::function<std::optional<Bytes>(const FilterPacket& request)>;

    enum class Serving { inTurn, atOnce };

    ScriptedDriver(std::string path, Script script, Serving serving = Serving::inTurn);
    ~ScriptedDriver();
    ScriptedDriver(const ScriptedDriver&) = delete;
    ScriptedDriver& operator=(const ScriptedDriver&) = delete;

    // Every request received, in order; how many connections were accepted.
    std::vector<FilterPacket> requests() const;
    std::vector<std::uint32_t> commands() const;
    int connections() const { return connections_; }

    // The answer words of `answer`, followed by programPath and a NUL when it is not empty.
    static Bytes message(const FilterPacket& answer, const std::string& programPath = {});
    // An answer that echoes the request, as tarqd gives one.
    static Bytes echo(const FilterPacket& request, std::uint32_t result, std::uint32_t status,
                      const std::string& programPath = {});

private:
    void serve();
    // Reads one request and answers it as the script says; false when the client hung up.
    bool answerOne(int client);

    std::string path_;
    Script script_;
    Serving serving_;
    mutable std::mutex mutex_;
    std::vector<FilterPacket> requests_;
    std::atomic<int> connections_ = 0;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
};
