/*
 * Checks what EventSubscribers sends over real socket pairs. Posts set the newest values for each
 * kind of event, and send() writes what changed since the last send, then returns the descriptors
 * of the subscribers it dropped. The tests cover merging of a burst, which values each user is
 * told, and a client that stops reading.
 */
#include "event_subscribers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <vector>

namespace {

// One end for the subscribers, the other read as the client reads.
struct Connection {
    Connection() {
        // SOCK_SEQPACKET keeps messages apart, so one recv takes one event. SOCK_NONBLOCK holds
        // for both ends: reading stops when nothing waits, and sending to a full socket fails
        // instead of hanging the test.
        EXPECT_EQ(
            ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends.data()),
            0);
    }
    ~Connection() {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    int server() const { return ends[0]; }
    // Each message waiting as {kind, result, requestCount}.
    std::vector<std::array<std::uint32_t, 3>> received() const {
        std::vector<std::array<std::uint32_t, 3>> messages;
        std::byte message[kAnswerLimit];
        while (::recv(ends[1], message, sizeof message, 0) == static_cast<ssize_t>(kAnswerSize)) {
            EXPECT_EQ(readWord(message, 0), static_cast<std::uint32_t>(Subscribe));
            EXPECT_EQ(readWord(message, 5), kStatusDone);
            messages.push_back({readWord(message, 1), readWord(message, 3), readWord(message, 4)});
        }
        return messages;
    }
    std::array<int, 2> ends{-1, -1};
};

using Messages = std::vector<std::array<std::uint32_t, 3>>;

TEST(EventSubscribersTest, BurstIsOneEventOfEachKindWithTheNewestValues) {
    Connection connection;
    EventSubscribers subscribers;
    subscribers.add(connection.server(), 0);
    for (std::uint32_t changes = 1; changes <= 5; ++changes) {
        subscribers.postRequest(1000, changes, changes);
    }
    subscribers.postGuarded({4, 2});
    subscribers.postGuarded({2, 1});
    // A use that began and ended: the final count, and the counter that moved twice.
    subscribers.postUse(1000, {1, 1}, {1, 1});
    subscribers.postUse(1000, {0, 2}, {0, 2});
    EXPECT_TRUE(subscribers.send().empty());
    // The order is by kind, not by posting: the guarded event comes first though the requests were
    // posted before it. Its values {2, 1} have replaced {4, 2}.
    EXPECT_EQ(connection.received(),
              (Messages{{GuardedEvent, 2, 1}, {RequestEvent, 5, 0}, {UseEvent, 0, 2}}));
    EXPECT_TRUE(subscribers.send().empty());
    EXPECT_EQ(connection.received(), Messages{});
}

TEST(EventSubscribersTest, RootHearsOfEveryUserAnyOtherOfItsOwn) {
    struct Case {
        uid_t subscriber;
        Messages expected;
    };
    const Case cases[] = {{0, {{RequestEvent, 7, 0}, {UseEvent, 3, 9}}},
                          {1000, {{RequestEvent, 2, 0}, {UseEvent, 1, 4}}},
                          {1001, {}}};
    EventSubscribers subscribers;
    std::vector<std::unique_ptr<Connection>> connections;
    for (const Case& c : cases) {
        // Held by pointer so that a growing vector never copies a Connection, whose destructor
        // closes both descriptors.
        connections.push_back(std::make_unique<Connection>());
        subscribers.add(connections.back()->server(), c.subscriber);
    }
    // The total for root comes first, then the user's own count: root hears 7, user 1000 hears 2,
    // and user 1001 nothing.
    subscribers.postRequest(1000, 7, 2);
    subscribers.postUse(1000, {3, 9}, {1, 4});
    EXPECT_TRUE(subscribers.send().empty());
    for (std::size_t i = 0; i < connections.size(); ++i) {
        EXPECT_EQ(connections[i]->received(), cases[i].expected) << cases[i].subscriber;
    }
}

TEST(EventSubscribersTest, SubscriberWhoseSocketStaysFullIsDroppedAfterTheBound) {
    Connection silent;
    EventSubscribers subscribers;
    subscribers.add(silent.server(), 0);
    std::size_t events = 0;
    // The increment also runs after the round that drops the subscriber, so events counts the
    // posts made. If the socket takes n events, the loop ends at n plus the bound.
    for (std::vector<int> dropped; dropped.empty() && events < 100000; ++events) {
        subscribers.postGuarded({static_cast<std::uint32_t>(events), 0});
        dropped = subscribers.send();
        if (!dropped.empty()) {
            EXPECT_EQ(dropped, std::vector<int>{silent.server()});
        }
    }
    EXPECT_LT(events, 100000u);
    // Every event went out until the socket was full; the bound's worth found it full.
    EXPECT_EQ(silent.received().size(), events - kMaxEventsFindingSocketFull);
}

}  // namespace
