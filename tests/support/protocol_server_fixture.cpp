/*
 * Runs the protocol server on a background thread while the test changes and reads its state from
 * outside. serve() alternates between polling without the lock and handling events with it, so
 * mutex_ guards the table, the verdicts and the canned replies on both sides. An eventfd polled
 * beside the server's own descriptors lets stop() interrupt the wait. The fixture can be started
 * again after a stop, with its table and recorded verdicts intact.
 */
#include "protocol_server_fixture.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

ProtocolServerFixture::ProtocolServerFixture(std::string socketPath,
                                             ProtocolServer::PeerCheck peerCheck)
    : socketPath_(std::move(socketPath)), server_(table_, std::move(peerCheck)) {
    server_.setVerdictListener(
        [this](std::size_t index, Verdict verdict, const ProtocolServer::VerdictOrigin&) {
            // Called with mutex_ held.
            if (verdictStatus_ != kStatusDone) {
                return verdictStatus_;
            }
            ProcessTableEntry& entry = *table_.entry(index);
            entry.verdict = verdict;
            verdicts_.emplace_back(entry.processId, verdict);
            return kStatusDone;
        });
    server_.setGuardedCounter([this] { return guardedCount_; });  // called with mutex_ held
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    start();
}

void ProtocolServerFixture::setVerdictStatus(std::uint32_t status) {
    const std::lock_guard lock(mutex_);
    verdictStatus_ = status;
}

void ProtocolServerFixture::setGuardedCount(GuardedCount count) {
    const std::lock_guard lock(mutex_);
    guardedCount_ = count;
}

ProtocolServerFixture::~ProtocolServerFixture() {
    // The thread polls wakeFd_, so it has to be joined before the descriptor is closed.
    stop();
    ::close(wakeFd_);
}

void ProtocolServerFixture::start() {
    if (thread_.joinable()) {
        return;
    }
    std::string error;
    if (!server_.listen(socketPath_, error)) {
        throw std::runtime_error(error);
    }
    stopping_ = false;
    thread_ = std::thread([this] { serve(); });
}

void ProtocolServerFixture::stop() {
    if (!thread_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // The eventfd stays readable until it is read, so the wake-up is not lost if serve() has
    // checked stopping_ but not yet entered poll.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
    // Joined without the lock, which serve() needs in order to see stopping_ and return.
    thread_.join();
    // Resets the counter; otherwise the first poll after a restart would return at once.
    std::uint64_t drained;
    [[maybe_unused]] const auto read = ::read(wakeFd_, &drained, sizeof drained);
    server_.close();
}

void ProtocolServerFixture::serve() {
    for (;;) {
        std::vector<pollfd> descriptors;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            descriptors = server_.pollDescriptors();
        }
        descriptors.push_back({wakeFd_, POLLIN, 0});
        if (::poll(descriptors.data(), descriptors.size(), -1) < 0) {
            // An interrupted poll starts over with a fresh descriptor list and another look at
            // stopping_.
            continue;
        }
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        // Removes the wake descriptor, so the server gets back just the entries it supplied.
        descriptors.pop_back();
        server_.handleEvents(descriptors);
    }
}

void ProtocolServerFixture::addEntry(std::int32_t processId, std::uint32_t requestCount,
                                     std::string programPath) {
    std::lock_guard lock(mutex_);
    table_.append(processId, requestCount, {}, std::move(programPath));
}

void ProtocolServerFixture::setRequestCount(std::size_t index, std::uint32_t requestCount) {
    std::lock_guard lock(mutex_);
    if (ProcessTableEntry* entry = table_.entry(index)) {
        entry->requestCount = requestCount;
    }
}

void ProtocolServerFixture::removeEntry(std::size_t index) {
    std::lock_guard lock(mutex_);
    table_.removeAt(index);
}

std::vector<std::pair<std::int32_t, Verdict>> ProtocolServerFixture::verdicts() const {
    std::lock_guard lock(mutex_);
    return verdicts_;
}

Verdict ProtocolServerFixture::verdictOf(std::int32_t processId) const {
    std::lock_guard lock(mutex_);
    const ProcessTableEntry* entry = table_.find(processId);
    // An unknown process gives the same answer as an entry whose verdict is None.
    return entry ? entry->verdict : Verdict::None;
}

std::size_t ProtocolServerFixture::clientCount() const {
    std::lock_guard lock(mutex_);
    return server_.clientCount();
}
