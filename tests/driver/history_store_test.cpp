#include "history_store.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <fstream>
#include <vector>

#include "temporary_directory.h"

namespace {

constexpr std::int64_t kDay = 24LL * 60 * 60 * 1000;
constexpr std::int64_t kNow = 1'800'000'000'000;  // a moment in 2027

HistoryEvent requestAt(std::int64_t timeMs, std::uint32_t user = 1000) {
    HistoryEvent event;
    event.timeMs = timeMs;
    event.kind = HistoryKind::Request;
    event.process = 42;
    event.user = user;
    event.program = "/usr/bin/cheese";
    event.camera = "/dev/video0";
    return event;
}

// The times of the events a reader of that user walks through, newest first.
std::vector<std::int64_t> walk(HistoryStore& store, std::optional<uid_t> user = std::nullopt) {
    std::vector<std::int64_t> times;
    for (auto event = store.newestBefore(0, user); event;
         event = store.newestBefore(event->id, user)) {
        times.push_back(event->timeMs);
    }
    return times;
}

struct BoundsCase {
    const char* name;
    std::uint32_t days;
    std::uint32_t events;
    std::vector<std::int64_t> ages;  // of the events written, in days before now, oldest first
    std::vector<std::int64_t> kept;  // the ages left, newest first
};

void PrintTo(const BoundsCase& bounds, std::ostream* out) {
    *out << bounds.name;
}

class HistoryBoundsTest : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(HistoryBoundsTest, KeepsTheNewestEventsWithinBothBounds) {
    const BoundsCase& bounds = GetParam();
    TemporaryDirectory directory;
    HistoryStore store((directory.path() / "history.db").string(), {bounds.days, bounds.events});
    ASSERT_TRUE(store.open(kNow));
    for (const std::int64_t age : bounds.ages) {
        ASSERT_GT(store.add(requestAt(kNow - age * kDay)), 0);
    }
    store.commit(kNow);
    std::vector<std::int64_t> expected;
    for (const std::int64_t age : bounds.kept) {
        expected.push_back(kNow - age * kDay);
    }
    EXPECT_EQ(walk(store), expected);

    // What the bounds kept is what the file holds for the next run.
    HistoryStore reopened((directory.path() / "history.db").string(), {bounds.days, bounds.events});
    ASSERT_TRUE(reopened.open(kNow));
    EXPECT_EQ(walk(reopened), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryBoundsTest,
    ::testing::Values(BoundsCase{"WithinBoth", 90, 100, {10, 5, 0}, {0, 5, 10}},
                      BoundsCase{"OlderThanTheDays", 90, 100, {120, 91, 89, 0}, {0, 89}},
                      BoundsCase{"PastTheCount", 90, 2, {3, 2, 1}, {1, 2}},
                      BoundsCase{"PastBoth", 7, 2, {30, 6, 5, 1}, {1, 5}},
                      BoundsCase{"ExactlyTheCount", 90, 3, {3, 2, 1}, {1, 2, 3}},
                      BoundsCase{"AllTooOld", 1, 100, {9, 8}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A crash leaves a use going in the file: the next run ends it when the crashed run last
// committed, never later than what was known.
TEST(HistoryStore, UseLeftGoingByACrashEndsAtItsRunsLastCommit) {
    TemporaryDirectory directory;
    const std::string path = (directory.path() / "history.db").string();
    {
        HistoryStore store(path, {});
        ASSERT_TRUE(store.open(kNow));
        HistoryEvent use = requestAt(kNow);
        use.kind = HistoryKind::Use;
        ASSERT_GT(store.add(use), 0);
        store.commit(kNow + 3000);
        // Written after the last commit, and lost with the crash.
        store.add(requestAt(kNow + 3500));
    }
    HistoryStore store(path, {});
    ASSERT_TRUE(store.open(kNow + 60000));
    const auto use = store.newestBefore(0, std::nullopt);
    ASSERT_TRUE(use);
    EXPECT_EQ(use->kind, HistoryKind::Use);
    EXPECT_EQ(use->endMs, kNow + 3000);
}

TEST(HistoryStore, ReaderOfOneUserWalksOnlyItsEvents) {
    TemporaryDirectory directory;
    HistoryStore store((directory.path() / "history.db").string(), {});
    ASSERT_TRUE(store.open(kNow));
    for (int i = 0; i < 6; ++i) {
        store.add(requestAt(kNow + i, i % 2 == 0 ? 1000 : 1001));
    }
    EXPECT_EQ(walk(store, 1000), (std::vector<std::int64_t>{kNow + 4, kNow + 2, kNow}));
    EXPECT_EQ(walk(store, 1001), (std::vector<std::int64_t>{kNow + 5, kNow + 3, kNow + 1}));
    EXPECT_EQ(walk(store).size(), 6u);
}

TEST(HistoryStore, FileThatCannotBeOpenedFailsOnceAndWritesNothing) {
    TemporaryDirectory directory;
    std::ofstream(directory.path() / "a-file") << "not a folder";
    HistoryStore store((directory.path() / "a-file" / "history.db").string(), {});
    EXPECT_FALSE(store.open(kNow));
    const auto problem = store.takeProblem();
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find("a-file"), std::string::npos);
    EXPECT_FALSE(store.takeProblem());
    EXPECT_EQ(store.add(requestAt(kNow)), 0);
    store.commit(kNow);
    EXPECT_FALSE(store.newestBefore(0, std::nullopt));
}

// A disk that fills up while tarqd runs: the write that fails is the last one tried, said once.
TEST(HistoryStore, FullDiskFailsOnceAndWritesNothingMore) {
    TemporaryDirectory directory;
    const std::filesystem::path small = directory.path() / "small";
    std::filesystem::create_directory(small);
    // A file system of a few pages, in a mount namespace of this test's own.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=128k") != 0) {
        GTEST_SKIP() << "cannot mount a small file system (needs root)";
    }
    HistoryStore store((small / "history.db").string(), {});
    ASSERT_TRUE(store.open(kNow));
    HistoryEvent big = requestAt(kNow);
    big.program = std::string(4000, 'p');
    int written = 0;
    for (; written < 1000 && !store.failed(); ++written) {
        store.add(big);
        store.commit(kNow);
    }
    EXPECT_TRUE(store.failed());
    EXPECT_LT(written, 1000);
    EXPECT_TRUE(store.takeProblem());
    EXPECT_FALSE(store.takeProblem());
    EXPECT_EQ(store.add(big), 0);
    ::umount2(small.c_str(), MNT_DETACH);
}

}  // namespace
