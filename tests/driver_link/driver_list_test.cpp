// The one walk over the driver's list, against drivers that answer as no honest driver
// would: each must leave the walk bounded and take no entry from a bad answer.

#include "driver_list.h"

#include <gtest/gtest.h>

#include <thread>

#include "filter_exchange.h"
#include "protocol_server_fixture.h"
#include "scripted_driver.h"
#include "temporary_directory.h"

namespace {

using namespace std::chrono_literals;
using Bytes = ScriptedDriver::Bytes;
using End = ListWalk::End;

// Above 2147483647, so it would turn negative if the walk ever held it as a signed 32-bit number.
constexpr std::uint32_t kHugeCount = 4'000'000'000u;
constexpr std::int32_t kSomeProcess = 4242;

// Returns an optional so that a script can choose between this and a plain echo in one conditional
// expression, which then takes the script's return type.
std::optional<Bytes> count(const FilterPacket& request, std::uint32_t entries) {
    return ScriptedDriver::echo(request, entries, kStatusDone);
}

class DriverListTest : public ::testing::Test {
protected:
    std::string socketPath() const { return (directory / "device").string(); }

    // Walks the list once, noting every entry handed out.
    ListWalk walk(const std::function<void(const ListedProcess&)>& also = nullptr) {
        return walkDriverList(*device, buffer, [&](const ListedProcess& entry) {
            // Noted before the callback runs, so an entry counts as handed out even when the
            // callback's own exchange then fails. Entries add up over walks until a test clears
            // them.
            entries.push_back(entry);
            if (also) {
                also(entry);
            }
        });
    }

    // Declared before the device, whose path is built from it.
    TemporaryDirectory directory;
    // Short, so that a silent driver costs the test little.
    std::unique_ptr<ControlDevice> device = makeControlDevice(socketPath(), 300ms);
    // Shared by the walk and by exchanges that a callback makes during it.
    PacketBuffer buffer{};
    std::vector<ListedProcess> entries;
};

TEST_F(DriverListTest, ReadsEveryEntryOfTheRealServerInOrderWithItsPath) {
    ProtocolServerFixture server(socketPath());
    server.addEntry(101, 3, "/usr/bin/cam");
    server.addEntry(102, 1);

    const ListWalk result = walk();
    EXPECT_EQ(result.end, End::Done);
    EXPECT_TRUE(result.driverAnswered());
    EXPECT_EQ(result.entryCount, 2u);
    // On a full walk the positions reached equal the count; they differ when the walk ends early.
    EXPECT_EQ(result.reached, 2u);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].index, 0u);
    EXPECT_EQ(entries[0].processId, 101);
    EXPECT_EQ(entries[0].requestCount, 3u);
    EXPECT_EQ(entries[0].programPath, "/usr/bin/cam");
    EXPECT_EQ(entries[1].processId, 102);
    EXPECT_EQ(entries[1].programPath, "");
}

TEST_F(DriverListTest, HostileAnswersEndTheWalkWithoutHandingOutAnEntry) {
    struct Case {
        const char* name;
        ScriptedDriver::Script readEntry;  // the answer to every ReadEntry
        End end;
        std::uint32_t reached;
    };
    const auto echoed = [](const FilterPacket& r, std::uint32_t result, std::uint32_t status) {
        return std::optional<Bytes>(ScriptedDriver::echo(r, result, status));
    };
    // The cases fall into two groups. Silence or an answer that does not fit its request fails the
    // exchange at position 0. An answer that fits but names no usable process, by its status, a 0
    // or 0xFFFFFFFF read as -1, is passed over like a refusal until kMaxReadRefusalsInARow of them
    // end the walk.
    const Case cases[] = {
        {"silence", [](const FilterPacket&) { return std::optional<Bytes>(); }, End::Failed, 0},
        {"short answer",
         [&](const FilterPacket& r) {
             // Starts from a good answer and cuts its end off, so that its length alone is wrong.
             Bytes bytes = *echoed(r, kSomeProcess, kStatusDone);
             bytes.resize(20);
             return std::optional<Bytes>(bytes);
         },
         End::Failed, 0},
        {"another command",
         [](const FilterPacket& r) {
             // Here and in the next two cases one echoed field differs while the status is done
             // and a process is named, so only the comparison with the request can reject the
             // answer.
             return std::optional<Bytes>(ScriptedDriver::message(
                 {Allow, r.processId, r.index, kSomeProcess, 0, kStatusDone}));
         },
         End::Failed, 0},
        {"another process id",
         [](const FilterPacket& r) {
             return std::optional<Bytes>(
                 ScriptedDriver::message({r.command, 77, r.index, kSomeProcess, 0, kStatusDone}));
         },
         End::Failed, 0},
        {"another index",
         [](const FilterPacket& r) {
             return std::optional<Bytes>(ScriptedDriver::message(
                 {r.command, r.processId, r.index + 1, kSomeProcess, 0, kStatusDone}));
         },
         End::Failed, 0},
        {"refusals", [&](const FilterPacket& r) { return echoed(r, kSomeProcess, 400); },
         End::Shrunk, kMaxReadRefusalsInARow},
        {"no process named", [&](const FilterPacket& r) { return echoed(r, 0, kStatusDone); },
         End::Shrunk, kMaxReadRefusalsInARow},
        {"negative process id",
         [&](const FilterPacket& r) { return echoed(r, 0xFFFFFFFFu, kStatusDone); }, End::Shrunk,
         kMaxReadRefusalsInARow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        entries.clear();
        // Each case has a driver of its own on the same path, while the device is kept. After a
        // Shrunk case it was left open to the previous driver, and the next walk must still get
        // through to the new one.
        ScriptedDriver driver(socketPath(), [&](const FilterPacket& r) {
            return r.command == CountEntries ? count(r, kHugeCount) : c.readEntry(r);
        });

        const ListWalk result = walk();
        EXPECT_EQ(result.end, c.end);
        EXPECT_EQ(result.driverAnswered(), c.end == End::Shrunk);
        EXPECT_TRUE(result.counted);
        // The count is cut to the bound as soon as it is read, even when no entry follows.
        EXPECT_EQ(result.entryCount, kMaxListedProcesses);
        EXPECT_EQ(result.reached, c.reached);
        EXPECT_TRUE(entries.empty());
        // One connection: a failed exchange ends the walk instead of connecting and
        // waiting again for the next entry.
        EXPECT_EQ(driver.connections(), 1);
        // A failed exchange is not tried again, so it costs one read; the 1 added below is the
        // count request.
        const std::size_t reads = c.end == End::Failed ? 1 : kMaxReadRefusalsInARow;
        EXPECT_EQ(driver.requests().size(), 1 + reads);
        // A failed exchange closes the device, since a late answer could otherwise be taken for
        // the next request's; refusals leave it open.
        EXPECT_EQ(device->isOpen(), c.end == End::Shrunk);
    }
}

TEST_F(DriverListTest, HugeCountIsReadNoFurtherThanTheDriversOwnBound) {
    // Thousands of answers take more than the short time-out of the other cases.
    device = makeControlDevice(socketPath());
    ScriptedDriver driver(socketPath(), [](const FilterPacket& r) {
        return r.command == CountEntries ? count(r, kHugeCount)
                                         : ScriptedDriver::echo(r, 1000 + r.index, kStatusDone);
    });

    const ListWalk result = walk();
    EXPECT_EQ(result.end, End::Done);
    EXPECT_EQ(result.reached, kMaxListedProcesses);
    ASSERT_EQ(entries.size(), kMaxListedProcesses);
    // The last index is kMaxListedProcesses - 1, and 1000 is added to each index, which gives 999
    // + kMaxListedProcesses.
    EXPECT_EQ(entries.back().processId, static_cast<std::int32_t>(999 + kMaxListedProcesses));
    EXPECT_EQ(driver.requests().size(), 1 + kMaxListedProcesses);
}

TEST_F(DriverListTest, SkipsSingleRefusalsAndEndsAtSeveralInARow) {
    // Positions 1, 3, 4 and 5 refused: the walk goes past one, not past three in a row.
    ScriptedDriver driver(socketPath(), [](const FilterPacket& r) {
        if (r.command == CountEntries) {
            return count(r, 10);
        }
        // Index 0 is read, 1 refused, and 2 read, which starts the run of refusals anew; 3, 4 and
        // 5 then end the walk with 6 positions reached, and 6 to 9 are never asked for.
        const bool refused = r.index == 1 || (r.index >= 3 && r.index <= 5);
        return std::optional<Bytes>(
            ScriptedDriver::echo(r, 500 + r.index, refused ? kStatusRefused : kStatusDone));
    });

    const ListWalk result = walk();
    EXPECT_EQ(result.end, End::Shrunk);
    EXPECT_EQ(result.reached, 6u);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].processId, 500);
    EXPECT_EQ(entries[1].processId, 502);
}

TEST_F(DriverListTest, SilenceAfterAVerdictEndsTheWalk) {
    ScriptedDriver driver(socketPath(), [](const FilterPacket& r) -> std::optional<Bytes> {
        switch (r.command) {
            case CountEntries:
                return count(r, 3);
            case ReadEntry:
                return ScriptedDriver::echo(r, 600 + r.index, kStatusDone);
            default:
                // No answer at all, so the callback's Allow waits until the time-out.
                return std::nullopt;
        }
    });

    const ListWalk result = walk([&](const ListedProcess& entry) {
        EXPECT_FALSE(exchangePacket(*device, buffer, Allow, entry.processId, 0));
    });
    EXPECT_EQ(result.end, End::Failed);
    EXPECT_EQ(entries.size(), 1u);
    // No second ReadEntry: the walk must notice that the callback's exchange failed, although its
    // own had all succeeded.
    EXPECT_EQ(driver.commands(), (std::vector<std::uint32_t>{CountEntries, ReadEntry, Allow}));
}

TEST_F(DriverListTest, OneAllowanceOfWaitingServesTheWholeWalk) {
    // Each answer takes longer than a third of the device's time-out: one at a time they
    // would all be in time, together they are not.
    ScriptedDriver driver(socketPath(), [](const FilterPacket& r) {
        // With 300ms for the walk, the count comes at 120ms and the first entry at 240ms at the
        // earliest; the next, at 360ms, is too late.
        std::this_thread::sleep_for(120ms);
        return r.command == CountEntries ? count(r, 10)
                                         : ScriptedDriver::echo(r, 700 + r.index, kStatusDone);
    });

    const ListWalk result = walk();
    EXPECT_EQ(result.end, End::Failed);
    // Kept loose, as a slow machine may get fewer answers in time.
    EXPECT_LT(result.reached, 10u);
    EXPECT_LT(entries.size(), 10u);
    // Outside a walk each exchange has the whole time-out again.
    EXPECT_TRUE(exchangePacket(*device, buffer, CountEntries, 0, 0));
}

TEST_F(DriverListTest, NoDeviceOrRefusedCountReadsNothing) {
    EXPECT_EQ(walk().end, End::Failed);
    EXPECT_FALSE(walk().counted);

    // The same device finds this driver after two walks without one. The refused count carries a
    // 5, which must not be used as a count.
    ScriptedDriver driver(socketPath(),
                          [](const FilterPacket& r) { return ScriptedDriver::echo(r, 5, 400); });
    const ListWalk refused = walk();
    EXPECT_EQ(refused.end, End::CountRefused);
    EXPECT_FALSE(refused.counted);
    EXPECT_EQ(driver.commands(), std::vector<std::uint32_t>{CountEntries});
    EXPECT_TRUE(entries.empty());
}

}  // namespace
