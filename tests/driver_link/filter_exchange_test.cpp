#include "filter_exchange.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "protocol_server_fixture.h"
#include "temporary_directory.h"
#include "test_printers.h"

namespace {

using namespace std::chrono_literals;

class FilterExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A write to a vanished peer must fail, not kill the process: keep SIGPIPE deadly
        // so that a missing MSG_NOSIGNAL would end this test.
        ::signal(SIGPIPE, SIG_DFL);
    }

    std::string socketPath() const { return (directory / "device").string(); }

    bool exchange(FilterCommand command, std::int32_t processId = 0, std::uint32_t index = 0) {
        return exchangePacket(*device, buffer, command, processId, index);
    }

    TemporaryDirectory directory;
    std::unique_ptr<ControlDevice> device = makeControlDevice(socketPath());
    PacketBuffer buffer{};
};

TEST_F(FilterExchangeTest, CountsReadsAndSendsVerdictsToTheDriver) {
    ProtocolServerFixture server(socketPath());
    server.addEntry(4101, 3);
    server.addEntry(4102, 1);

    ASSERT_TRUE(exchange(CountEntries));
    EXPECT_EQ(buffer.packet.result, 2u);

    ASSERT_TRUE(exchange(ReadEntry, 0, 1));
    EXPECT_EQ(buffer.packet.result, 4102u);
    EXPECT_EQ(buffer.packet.requestCount, 1u);
    EXPECT_EQ(buffer.packet.index, 1u);

    EXPECT_TRUE(exchange(Block, 4101));
    EXPECT_TRUE(exchange(Allow, 4102, 1));  // named by the entry's index
    EXPECT_TRUE(exchange(Pause, 4101));
    EXPECT_EQ(server.verdicts(),
              (std::vector<std::pair<std::int32_t, Verdict>>{
                  {4101, Verdict::Block}, {4102, Verdict::Allow}, {4101, Verdict::Pause}}));
}

TEST_F(FilterExchangeTest, RefusedAnswersAreFailures) {
    ProtocolServerFixture server(socketPath());
    server.addEntry(4101);

    EXPECT_FALSE(exchange(ReadEntry, 0, 1));    // past the end
    EXPECT_FALSE(exchange(Allow, 999999));      // not in the driver's list
    EXPECT_FALSE(exchange(FilterCommand{77}));  // unknown command
    EXPECT_EQ(buffer.packet.status, kStatusRefused);
    EXPECT_TRUE(server.verdicts().empty());
    // A refusal is an answer, not a broken connection.
    EXPECT_TRUE(device->isOpen());
}

TEST_F(FilterExchangeTest, AbsentDeviceFailsEveryOperation) {
    EXPECT_FALSE(ensureDeviceOpen(*device));
    EXPECT_FALSE(exchange(CountEntries));
    EXPECT_FALSE(device->isOpen());
}

TEST_F(FilterExchangeTest, DriverGoneMidRunFailsAndTheNextOperationReconnects) {
    auto server = std::make_optional<ProtocolServerFixture>(socketPath());
    server->addEntry(4101);
    ASSERT_TRUE(exchange(CountEntries));
    ASSERT_EQ(buffer.packet.status, kStatusDone);

    server->stop();
    // The buffer still holds the last answer's 500: that must not count as success.
    EXPECT_FALSE(exchange(CountEntries));
    EXPECT_FALSE(device->isOpen());

    server->start();
    EXPECT_TRUE(exchange(CountEntries));
    EXPECT_EQ(buffer.packet.result, 1u);

    // A new driver process at the same path: the hung-up connection is replaced before
    // the next request goes out.
    server.reset();
    ProtocolServerFixture restarted(socketPath());
    EXPECT_TRUE(exchange(CountEntries));
    EXPECT_EQ(buffer.packet.result, 0u);
}

TEST_F(FilterExchangeTest, WriteToAVanishedPeerFailsWithoutSignal) {
    ProtocolServerFixture server(socketPath());
    ASSERT_TRUE(ensureDeviceOpen(*device));
    server.stop();
    // Straight to the transfer, past the hang-up check of opening: the send itself must
    // fail quietly.
    buffer.packet = {CountEntries, 0, 0, 0, 0, 0};
    EXPECT_FALSE(device->transfer(buffer, kTransferTimeout));
    EXPECT_FALSE(device->isOpen());
}

// A hand-made peer for answers the real server never gives: it records each request
// and replies with the bytes it was given, or not at all.
class ScriptedPeer {
public:
    ScriptedPeer(const std::string& path, std::optional<std::vector<std::byte>> reply)
        : reply_(std::move(reply)) {
        listenFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listenFd_, 4) != 0) {
            ADD_FAILURE() << "peer cannot listen at " << path;
        }
        thread_ = std::thread([this] {
            const int client = ::accept(listenFd_, nullptr, nullptr);
            if (client < 0) {
                return;
            }
            clientFd_ = client;
            std::byte message[64];
            const ssize_t n = ::recv(client, message, sizeof message, 0);
            if (n > 0) {
                request_.assign(message, message + n);
            }
            if (reply_) {
                ::send(client, reply_->data(), reply_->size(), MSG_NOSIGNAL);
            }
            // Hold the connection until the client gives up or the peer is destroyed.
            ::recv(client, message, sizeof message, 0);
        });
    }
    ~ScriptedPeer() {
        ::shutdown(listenFd_, SHUT_RDWR);
        if (clientFd_ >= 0) {
            ::shutdown(clientFd_, SHUT_RDWR);
        }
        thread_.join();
        if (clientFd_ >= 0) {
            ::close(clientFd_);
        }
        ::close(listenFd_);
    }

    const std::vector<std::byte>& request() const { return request_; }

private:
    std::optional<std::vector<std::byte>> reply_;
    std::vector<std::byte> request_;
    int listenFd_ = -1;
    std::atomic<int> clientFd_ = -1;
    std::thread thread_;
};

std::vector<std::byte> answerBytes(std::initializer_list<std::uint32_t> words) {
    std::vector<std::byte> bytes(words.size() * 4);
    std::size_t i = 0;
    for (const std::uint32_t word : words) {
        writeWord(bytes.data(), i++, word);
    }
    return bytes;
}

TEST_F(FilterExchangeTest, RequestIsSixteenLittleEndianBytes) {
    ScriptedPeer peer(socketPath(), answerBytes({102, 0x01020304, 0, 0, 0, 500}));
    ASSERT_TRUE(exchange(Block, 0x01020304, 0));

    const std::vector<std::byte> expected = answerBytes({102, 0x01020304, 0, 0});
    EXPECT_EQ(peer.request(), expected);
}

TEST_F(FilterExchangeTest, ShortOrMissingAnswersFailAndCloseTheConnection) {
    {
        ScriptedPeer peer(socketPath(), answerBytes({100, 0, 0, 7, 0}));  // 20 bytes
        EXPECT_FALSE(exchange(CountEntries));
        EXPECT_FALSE(device->isOpen());
    }
    ::unlink(socketPath().c_str());
    {
        // A peer that never answers: the exchange gives up after the device's time-out.
        device = makeControlDevice(socketPath(), 200ms);
        ScriptedPeer peer(socketPath(), std::nullopt);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(exchange(CountEntries));
        EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
        EXPECT_FALSE(device->isOpen());
    }
}

TEST_F(FilterExchangeTest, AnswersThatDoNotEchoTheRequestFailAndCloseTheConnection) {
    // An Allow for 0x0102 at index 0, answered "done" for something else.
    const struct {
        const char* name;
        std::vector<std::byte> answer;
    } cases[] = {
        {"another command", answerBytes({102, 0x0102, 0, 0, 0, 500})},
        {"another process id", answerBytes({103, 0x0103, 0, 0, 0, 500})},
        {"another index", answerBytes({103, 0x0102, 1, 0, 0, 500})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(socketPath().c_str());
        ScriptedPeer peer(socketPath(), c.answer);
        EXPECT_EQ(exchangeWithDriver(*device, buffer, Allow, 0x0102, 0), ExchangeOutcome::Failed);
        EXPECT_NE(buffer.packet.status, kStatusDone);
        EXPECT_FALSE(device->isOpen());
    }
}

TEST(ControlDeviceDefaults, LinuxPathAndFiveSecondTimeout) {
    EXPECT_EQ(defaultControlDevicePath(), "/run/FilterMasterDevice");
    EXPECT_EQ(kTransferTimeout, std::chrono::seconds(5));
}

}  // namespace
