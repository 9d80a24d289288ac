/*
 * Runs the control protocol's server on a real Unix socket in a temporary directory. Most tests
 * start a fixture server, give it entries and exchange packets through Client, then compare the
 * answer left in the client's buffer with what the server recorded. Two go below that with raw
 * sockets, to send a message of the wrong size and to leave a dead socket file behind.
 */
#include "protocol_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "control_request.h"
#include "filter_exchange.h"
#include "protocol_server_fixture.h"
#include "temporary_directory.h"

namespace {

// One connection with the last answer it got. The next exchange reuses the buffer, so an answer
// has to be checked before another command is sent.
struct Client {
    explicit Client(const std::string& path) : device(makeControlDevice(path)) {}
    bool exchange(FilterCommand command, std::int32_t processId = 0, std::uint32_t index = 0) {
        return exchangePacket(*device, buffer, command, processId, index);
    }
    std::unique_ptr<ControlDevice> device;
    PacketBuffer buffer{};
};

// Servers are locals of the test bodies, so they are gone before the directory holding their
// socket is removed.
class ProtocolServerTest : public ::testing::Test {
protected:
    std::string socketPath() const { return (directory / "device").string(); }
    TemporaryDirectory directory;
};

TEST_F(ProtocolServerTest, ServesSeveralClientsAtOnce) {
    ProtocolServerFixture server(socketPath());
    server.addEntry(4101, 2);
    Client controller(socketPath());
    Client window(socketPath());

    // The two clients' commands interleave so that mixed-up answers would show: the window counts
    // after the second entry is added and gets 2, while the controller's last answer is the one to
    // Block.
    ASSERT_TRUE(controller.exchange(CountEntries));
    ASSERT_TRUE(window.exchange(ReadEntry, 0, 0));
    ASSERT_TRUE(controller.exchange(Block, 4101));
    server.addEntry(4102);
    ASSERT_TRUE(window.exchange(CountEntries));

    EXPECT_EQ(controller.buffer.packet.result, 0u);  // a verdict answer carries no result
    EXPECT_EQ(window.buffer.packet.result, 2u);
    EXPECT_EQ(server.clientCount(), 2u);
    EXPECT_EQ(server.verdictOf(4101), Verdict::Block);
}

TEST_F(ProtocolServerTest, VerdictGoesToTheEntryItNamesAndIsAnsweredAsItsOwnerSays) {
    ProtocolServerFixture server(socketPath());
    server.addEntry(4101);
    server.addEntry(4200);
    Client client(socketPath());

    EXPECT_FALSE(client.exchange(Allow, 4101, 1));  // the entry there is another process's
    EXPECT_EQ(client.buffer.packet.status, kStatusRefused);
    server.setVerdictStatus(kStatusNotInForce);
    EXPECT_FALSE(client.exchange(Allow, 4200, 1));
    EXPECT_EQ(client.buffer.packet.status, kStatusNotInForce);
    // Neither attempt was recorded: the first named 4101 where index 1 holds 4200, the second
    // matched its entry but got the owner's status.
    EXPECT_TRUE(server.verdicts().empty());
    server.setVerdictStatus(kStatusDone);
    // The same request as the one just turned down; only the owner's status has changed.
    EXPECT_TRUE(client.exchange(Allow, 4200, 1));
    EXPECT_EQ(server.verdicts(),
              (std::vector<std::pair<std::int32_t, Verdict>>{{4200, Verdict::Allow}}));
}

TEST_F(ProtocolServerTest, PeerOutsideTheAccessListIsRefusedEveryCommand) {
    ProtocolServerFixture server(socketPath(), [](const PeerCredentials&) { return false; });
    server.addEntry(4101, 3, "/usr/bin/camapp");
    Client stranger(socketPath());

    // Who asks for the camera is private too: the list is not for strangers.
    for (const FilterCommand command : {CountEntries, ReadEntry, Allow, Block, Pause, Subscribe}) {
        // Index 0 really holds process 4101, so Allow and Block cannot be refused here for a
        // mismatched entry.
        EXPECT_FALSE(stranger.exchange(command, command == ReadEntry ? 0 : 4101)) << command;
        EXPECT_EQ(stranger.buffer.packet.status, kStatusRefused) << command;
        // A served CountEntries would give 1 here, so the zero keeps even the number of entries
        // from the stranger.
        EXPECT_EQ(stranger.buffer.packet.result, 0u) << command;
        EXPECT_EQ(answerProgramPath(stranger.buffer), "") << command;
    }
    EXPECT_EQ(server.verdictOf(4101), Verdict::None);
    EXPECT_TRUE(server.verdicts().empty());
    // Refusals keep the connection in step and it stays open.
    EXPECT_FALSE(stranger.exchange(CountEntries));
    // The answer repeats its request's command. An answer too many or too few in the loop would
    // leave Subscribe's, or another earlier one, to be read here.
    EXPECT_EQ(stranger.buffer.packet.command, static_cast<std::uint32_t>(CountEntries));
    EXPECT_EQ(server.clientCount(), 1u);
}

TEST_F(ProtocolServerTest, ReadEntryNamesTheProgramAfterTheAnswerWords) {
    ProtocolServerFixture server(socketPath());
    // Exactly at the limit: this path comes back whole, while one character more gives an empty
    // path and not a cut one, which could name another program.
    const std::string longest(kMaxAnswerPathSize, 'x');
    server.addEntry(4101, 1, "/usr/bin/cam app");
    server.addEntry(4102, 1);                 // unreadable: no path
    server.addEntry(4103, 1, longest + "y");  // would not fit with its NUL: no path
    server.addEntry(4104, 1, longest);
    Client client(socketPath());

    const std::string expected[] = {"/usr/bin/cam app", "", "", longest};
    for (std::uint32_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(client.exchange(ReadEntry, 0, i));
        EXPECT_EQ(answerProgramPath(client.buffer), expected[i]) << i;
    }
    // Other answers carry none, and none left over from before.
    ASSERT_TRUE(client.exchange(CountEntries));
    // The exchange before left the longest path in this same buffer, so any leftover would show.
    EXPECT_EQ(answerProgramPath(client.buffer), "");
}

TEST_F(ProtocolServerTest, SocketIsConnectableByEveryUser) {
    ProtocolServerFixture server(socketPath());
    struct stat info {};
    ASSERT_EQ(::stat(socketPath().c_str(), &info), 0);
    // Connecting needs write permission on the socket file, and a plain bind() under the common
    // umask 022 would leave 0755. Who is served is then up to the peer check, not the file mode.
    EXPECT_EQ(info.st_mode & 0777, 0666u);
}

TEST_F(ProtocolServerTest, PeerCheckSeesTheClientsCredentials) {
    // Declared before the server, whose check writes to it by reference, so it outlives the
    // server. It is read only after an exchange has been answered.
    PeerCredentials seen{};
    ProtocolServerFixture server(socketPath(), [&](const PeerCredentials& peer) {
        seen = peer;
        return isRootOrSameUser(peer);
    });
    Client client(socketPath());
    ASSERT_TRUE(client.exchange(CountEntries));
    EXPECT_EQ(seen.pid, ::getpid());
    EXPECT_EQ(seen.uid, ::geteuid());
    EXPECT_EQ(seen.gid, ::getegid());
    // With size 0, getgroups() only returns the number of groups; the second call fills the list.
    std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
    groups.resize(
        static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
    EXPECT_EQ(seen.groups, groups);
    EXPECT_TRUE(isRootOrSameUser({1, 0, 0, {}}));
    // Neither root nor the user running the test, whoever that is; its group 0 does not help.
    EXPECT_FALSE(isRootOrSameUser({1, ::geteuid() + 1, 0, {}}));
}

TEST_F(ProtocolServerTest, MalformedMessageIsRefusedAndTheClientStaysServed) {
    ProtocolServerFixture server(socketPath());
    // A raw socket, to send a message of a size that is not a request's. SOCK_SEQPACKET keeps
    // message boundaries, so the four bytes arrive alone and cannot run into the request that
    // follows.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    std::byte reply[kAnswerSize];
    const std::byte shortRequest[4]{};
    ASSERT_EQ(::send(fd, shortRequest, sizeof shortRequest, 0), 4);
    ASSERT_EQ(::recv(fd, reply, sizeof reply, 0), static_cast<ssize_t>(kAnswerSize));
    // Word 5 of an answer is its status. Even a malformed message gets an answer of full size.
    EXPECT_EQ(readWord(reply, 5), kStatusRefused);

    std::byte request[kRequestSize]{};
    writeWord(request, 0, CountEntries);
    ASSERT_EQ(::send(fd, request, sizeof request, 0), static_cast<ssize_t>(kRequestSize));
    ASSERT_EQ(::recv(fd, reply, sizeof reply, 0), static_cast<ssize_t>(kAnswerSize));
    EXPECT_EQ(readWord(reply, 5), kStatusDone);
    ::close(fd);
}

TEST_F(ProtocolServerTest, ReplacesAStaleSocketFileButNotALiveServer) {
    ProcessTable table;
    std::string error;
    {
        // The inner scope ends the live server before the bind() below, which would fail with the
        // address in use if the socket file were still there.
        ProtocolServerFixture live(socketPath());
        ProtocolServer second(table);
        EXPECT_FALSE(second.listen(socketPath(), error));
        EXPECT_NE(error.find("already listens"), std::string::npos) << error;
    }
    // A socket file left behind by a server that died without cleaning up.
    const int stale = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    // bind() creates the file and closing the descriptor does not remove it, so the path then
    // names a socket nobody listens on.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);

    ProtocolServer server(table);
    EXPECT_TRUE(server.listen(socketPath(), error)) << error;
    // Called here and not left to the destructor, so that the check below sees what close() itself
    // does.
    server.close();
    struct stat info;
    EXPECT_NE(::stat(socketPath().c_str(), &info), 0) << "close() leaves the socket file";
}

}  // namespace
