#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "process_table.h"
#include "protocol_server.h"

// The real protocol server as the driver peer, on its own thread at a socket path of the
// test's choosing. Tests fill its process table and read back the verdicts it received.
class ProtocolServerFixture {
public:
    explicit ProtocolServerFixture(std::string socketPath,
                                   ProtocolServer::PeerCheck peerCheck = isRootOrSameUser);
    ~ProtocolServerFixture();
    ProtocolServerFixture(const ProtocolServerFixture&) = delete;
    ProtocolServerFixture& operator=(const ProtocolServerFixture&) = delete;

    const std::string& socketPath() const { return socketPath_; }

    // Stopping drops every client and removes the socket; the table is kept.
    void start();
    void stop();

    // programPath: what the driver names the program with, empty for none.
    void addEntry(std::int32_t processId, std::uint32_t requestCount = 0,
                  std::string programPath = {});
    void setRequestCount(std::size_t index, std::uint32_t requestCount);
    void removeEntry(std::size_t index);

    // Every verdict put in force, in the order received.
    std::vector<std::pair<std::int32_t, Verdict>> verdicts() const;
    Verdict verdictOf(std::int32_t processId) const;
    // How verdicts that name their entry are answered; any status but kStatusDone puts none
    // in force.
    void setVerdictStatus(std::uint32_t status);
    // What CountGuardedDevices answers; one camera with one node until set.
    void setGuardedCount(GuardedCount count);
    std::size_t clientCount() const;

private:
    void serve();

    std::string socketPath_;
    mutable std::mutex mutex_;
    ProcessTable table_;
    ProtocolServer server_;
    std::vector<std::pair<std::int32_t, Verdict>> verdicts_;
    GuardedCount guardedCount_{1, 1};
    std::uint32_t verdictStatus_ = kStatusDone;
    int wakeFd_ = -1;
    bool stopping_ = false;
    std::thread thread_;
};
