// Reading the cameras' uses and the history pages from drivers whose answers the test writes:
// the records are taken as sent, the walks stay bounded, and nothing is taken from a refusal.

#include "driver_activity.h"

#include <gtest/gtest.h>

#include <cstring>

#include "filter_exchange.h"
#include "scripted_driver.h"
#include "temporary_directory.h"

namespace {

using Bytes = ScriptedDriver::Bytes;

constexpr std::int64_t kSomeTime = 1'800'000'000'123;  // needs both words

// A done answer echoing the request, with record words and raw tail bytes after them.
Bytes recordAnswer(const FilterPacket& request, std::uint32_t result, std::uint32_t requestCount,
                   const std::vector<std::uint32_t>& words, const std::string& tail) {
    // The readers take the answer's result as the process id and its request count as the user, so
    // callers pass those two here. The command, process id and index are the request's own, as an
    // exchange checks that they match.
    Bytes message = ScriptedDriver::message(
        {request.command, request.processId, request.index, result, requestCount, kStatusDone});
    // The size is taken before the message grows, so the words start right after the packet, 4
    // bytes each, and the tail follows them with no NUL added.
    const std::size_t at = message.size();
    message.resize(at + 4 * words.size() + tail.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        writeWord(message.data() + at, i, words[i]);
    }
    std::memcpy(message.data() + at + 4 * words.size(), tail.data(), tail.size());
    return message;
}

// Together with high() this splits kSomeTime into 408703099 here and 419 there, since 419 *
// 4294967296 + 408703099 is 1800000000123.
std::uint32_t low(std::int64_t value) {
    return static_cast<std::uint32_t>(value);
}
std::uint32_t high(std::int64_t value) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) >> 32);
}

class DriverActivityTest : public ::testing::Test {
protected:
    std::string socketPath() const { return (directory.path() / "device").string(); }

    // Must stay before the device: members are initialized in this order, and the device's path is
    // built from the directory. Tests start their driver later, so making the device must not need
    // one listening.
    TemporaryDirectory directory;
    std::unique_ptr<ControlDevice> device = makeControlDevice(socketPath());
};

TEST_F(DriverActivityTest, UsesAreReadAsSentUntilTheFirstRefusal) {
    ScriptedDriver driver(socketPath(), [](const FilterPacket& request) -> std::optional<Bytes> {
        if (request.command == CountUses) {
            // One more than can be read: index 2 falls to the refusal at the end, and the two uses
            // read before it must be kept.
            return ScriptedDriver::echo(request, 3, kStatusDone);
        }
        if (request.command == ReadUse && request.index == 0) {
            // The length is given because a plain literal would end at its first NUL: 15
            // characters and a NUL, then 11 and a NUL, make 28.
            return recordAnswer(request, 4242, 1000, {low(kSomeTime), high(kSomeTime)},
                                std::string("/usr/bin/cheese\0/dev/video0\0", 28));
        }
        if (request.command == ReadUse && request.index == 1) {
            // A program without a name; then the use ended before the next read.
            return recordAnswer(request, 4343, 0, {0, 0}, std::string("\0/dev/video2\0", 13));
        }
        return ScriptedDriver::echo(request, 0, kStatusRefused);
    });
    const auto uses = readCameraUses(*device);
    ASSERT_TRUE(uses);
    ASSERT_EQ(uses->size(), 2u);
    EXPECT_EQ((*uses)[0].processId, 4242);
    EXPECT_EQ((*uses)[0].user, 1000u);
    EXPECT_EQ((*uses)[0].beganMs, kSomeTime);
    EXPECT_EQ((*uses)[0].program, "/usr/bin/cheese");
    EXPECT_EQ((*uses)[0].camera, "/dev/video0");
    // An empty program still takes up its NUL, so the camera after it must not move into its
    // place.
    EXPECT_EQ((*uses)[1].program, "");
    EXPECT_EQ((*uses)[1].camera, "/dev/video2");
}

TEST_F(DriverActivityTest, DriverWithoutActivityGivesNoUsesAndAnEmptyHistory) {
    ScriptedDriver driver(socketPath(), [](const FilterPacket& request) {
        return ScriptedDriver::echo(request, 0, kStatusRefused);
    });
    // A refused count gives no result at all, while a history refused at its first read gives a
    // page that is present but empty; callers can tell the two apart.
    EXPECT_FALSE(readCameraUses(*device));
    const auto page = readHistoryPage(*device, 0, 10);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->empty());
}

TEST_F(DriverActivityTest, UseCountBeyondTheBoundIsReadNoFurther) {
    ScriptedDriver driver(socketPath(), [](const FilterPacket& request) {
        if (request.command == CountUses) {
            return ScriptedDriver::echo(request, 4'000'000'000u, kStatusDone);
        }
        // Every index gets a good record, its two NULs being an empty program and an empty camera,
        // so only the reader's own bound can end this walk.
        return recordAnswer(request, 7, 0, {0, 0}, std::string("\0\0", 2));
    });
    const auto uses = readCameraUses(*device);
    ASSERT_TRUE(uses);
    EXPECT_EQ(uses->size(), kMaxReadUses);
}

// The walk asks for each next event below the id it got last, both words of it, and takes the
// record's words as sent.
TEST_F(DriverActivityTest, HistoryPageWalksDownTheIdsFromTheOneGiven) {
    // 4294967305, whose high word is 1 and low word 9. The ids handed out are 4294967303,
    // 4294967298 and 4294967293, so the third crosses below 2^32 and its high word becomes 0.
    const std::int64_t firstId = (std::int64_t{1} << 32) + 9;
    ScriptedDriver driver(socketPath(), [&](const FilterPacket& request) {
        const std::int64_t before =
            static_cast<std::int64_t>((std::uint64_t{request.result} << 32) | request.index);
        // Steps of 2 and then 5 leave gaps between the ids, so a walk that merely counted down by
        // one would send other ids and get other records.
        const std::int64_t id = before == firstId ? before - 2 : before - 5;
        if (request.command != ReadHistory || id <= 0 || before <= 0) {
            return ScriptedDriver::echo(request, 0, kStatusRefused);
        }
        std::vector<std::uint32_t> words(kHistoryRecordWords, 0);
        words[HistoryIdLow] = low(id);
        words[HistoryIdHigh] = high(id);
        words[HistoryTimeLow] = low(kSomeTime);
        words[HistoryTimeHigh] = high(kSomeTime);
        words[HistoryKindWord] = HistoryVerdict;
        words[HistoryValue] = Allow;
        words[HistorySource] = kVerdictSourceList;
        words[HistoryActor] = 1000;
        return recordAnswer(request, 4242, 1000, words, std::string("/usr/bin/cheese\0\0", 17));
    });
    const auto page = readHistoryPage(*device, firstId, 3);
    ASSERT_TRUE(page);
    // The driver has many more ids to give; the page ends because it holds the three events asked
    // for.
    ASSERT_EQ(page->size(), 3u);
    EXPECT_EQ((*page)[0].id, firstId - 2);
    EXPECT_EQ((*page)[1].id, firstId - 7);
    EXPECT_EQ((*page)[2].id, firstId - 12);
    for (const HistoryRecord& record : *page) {
        EXPECT_EQ(record.timeMs, kSomeTime);
        EXPECT_EQ(record.kind, HistoryVerdict);
        EXPECT_EQ(record.value, static_cast<std::uint32_t>(Allow));
        EXPECT_EQ(record.source, kVerdictSourceList);
        EXPECT_EQ(record.actor, 1000u);
        EXPECT_EQ(record.processId, 4242);
        EXPECT_EQ(record.program, "/usr/bin/cheese");
        EXPECT_EQ(record.camera, "");
    }
    // One request for each record: nothing more is asked once the page is full.
    const std::vector<FilterPacket> requests = driver.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].index, 9u);
    EXPECT_EQ(requests[0].result, 1u);
}

// A text whose NUL does not come within the answer is not whole: taken as empty.
TEST_F(DriverActivityTest, TextWithoutItsEndIsTakenAsEmpty) {
    ScriptedDriver driver(socketPath(), [](const FilterPacket& request) {
        if (request.command == CountUses) {
            return ScriptedDriver::echo(request, 1, kStatusDone);
        }
        // The 8 taken off are the two record words, so the x bytes fill the rest of the answer up
        // to its limit and leave no room for a NUL.
        return recordAnswer(request, 7, 0, {0, 0},
                            std::string(kAnswerLimit - kAnswerSize - 8, 'x'));
    });
    const auto uses = readCameraUses(*device);
    ASSERT_TRUE(uses && uses->size() == 1);
    // The record itself is kept. The camera is empty too, as it could start only after the
    // program's NUL.
    EXPECT_EQ(uses->front().program, "");
    EXPECT_EQ(uses->front().camera, "");
}

}  // namespace
