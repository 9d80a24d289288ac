// The table of uses over what looks report; the processes are this test's own, which never end
// while it runs.

#include "camera_uses.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "process_handle_linux.h"

namespace {

constexpr DeviceNumber kCapture{81, 0};
constexpr DeviceNumber kMetadata{81, 1};

// Keeps the ids from each callback in the order they came. The lambdas hold a pointer to this
// object, so a Recorder has to stay in place and outlive the CameraUses it listens to; the tests
// declare it first for that.
struct Recorder {
    std::vector<pid_t> began;
    std::vector<pid_t> ended;
    std::vector<uid_t> full;
    CameraUses::Listener listener() {
        return {[this](CameraUse& use) { began.push_back(use.process); },
                [this](const CameraUse& use, std::int64_t) { ended.push_back(use.process); },
                [this](uid_t user) { full.push_back(user); }};
    }
};

CameraUse useOf(pid_t process, uid_t user, DeviceNumber device, std::uint64_t since) {
    CameraUse use;
    use.process = process;
    // The same start as holderOf gives, so that a use and a found holder with one process id also
    // agree on this field.
    use.start = 77;
    use.user = user;
    use.device = device;
    use.since = since;
    // The handle is on the test process whatever id the use carries, so ids such as 100 need not
    // exist.
    use.pidfd.reset(openPidfd(::getpid()));
    return use;
}

FoundHolder holderOf(pid_t process, std::vector<DeviceNumber> devices) {
    FoundHolder holder;
    holder.process = process;
    holder.start = 77;
    holder.devices = std::move(devices);
    holder.pidfd.reset(openPidfd(::getpid()));
    return holder;
}

struct LookCase {
    const char* name;
    bool everyProcess;
    std::vector<pid_t> processes;
    // Set against the use's since, which is 5: a look covering 5 or 9 is late enough, one covering
    // 4 is not.
    std::uint64_t covers;
    bool holderFound;
    bool complete;
    bool ends;
};

void PrintTo(const LookCase& look, std::ostream* out) {
    *out << look.name;
}

class CameraUsesLookTest : public ::testing::TestWithParam<LookCase> {};

// A use begun when request 5 was made: only a complete look that started after it, at its
// process, and that no longer found it holding, ends it.
TEST_P(CameraUsesLookTest, LookEndsOnlyAUseItLookedAtAfterItBegan) {
    const LookCase& c = GetParam();
    Recorder recorder;
    CameraUses uses(recorder.listener());
    ASSERT_TRUE(uses.begin(useOf(100, 1000, kCapture, 5)));
    HolderLook look;
    look.everyProcess = c.everyProcess;
    look.processes = c.processes;
    look.covers = c.covers;
    look.complete = c.complete;
    if (c.holderFound) {
        // Same id, start and device as the use begun above, so the look confirms it.
        look.holders.push_back(holderOf(100, {kCapture}));
    }
    uses.apply(look, 0, [](DeviceNumber) { return std::string("/dev/video0"); });
    EXPECT_EQ(recorder.ended, c.ends ? std::vector<pid_t>{100} : std::vector<pid_t>{});
    EXPECT_EQ(uses.size(), c.ends ? 0u : 1u);
}

// The first two rows meet each condition. The rest fail one apiece: covers 4 is below 5, processes
// 200 and 300 leave out 100, the holder is still found, or the look is incomplete.
INSTANTIATE_TEST_SUITE_P(
    Cases, CameraUsesLookTest,
    ::testing::Values(LookCase{"EveryProcessAfterItBegan", true, {}, 5, false, true, true},
                      LookCase{"ItsProcessAfterItBegan", false, {100}, 9, false, true, true},
                      LookCase{"StartedBeforeItBegan", true, {}, 4, false, true, false},
                      LookCase{"OtherProcesses", false, {200, 300}, 9, false, true, false},
                      LookCase{"StillHolding", true, {}, 9, true, true, false},
                      LookCase{"CutShort", true, {}, 9, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CameraUses, HolderFoundBeginsOneUsePerNodeOnce) {
    Recorder recorder;
    CameraUses uses(recorder.listener());
    for (int i = 0; i < 2; ++i) {
        HolderLook look;
        look.everyProcess = true;
        // The second look covers 2 after 1 and finds the same holder, yet began stays at two
        // entries, one for each device.
        look.covers = 1 + static_cast<std::uint64_t>(i);
        look.holders.push_back(holderOf(100, {kCapture, kMetadata}));
        uses.apply(look, 0, [](DeviceNumber) { return std::string("/dev/video0"); });
    }
    EXPECT_EQ(recorder.began, (std::vector<pid_t>{100, 100}));
    EXPECT_TRUE(recorder.ended.empty());
    EXPECT_EQ(uses.count(0), 2u);
    EXPECT_EQ(uses.count(1000), 0u);
}

// No user's processes can crowd out the others' uses; root's system services may hold more.
TEST(CameraUses, EachUserButRootHasABoundAndAllHaveOne) {
    Recorder recorder;
    CameraUses uses(recorder.listener());
    pid_t process = 1;
    for (std::size_t i = 0; i < kMaxCameraUsesPerUser; ++i) {
        ASSERT_TRUE(uses.begin(useOf(process++, 1000, kCapture, 0)));
    }
    EXPECT_FALSE(uses.begin(useOf(process++, 1000, kCapture, 0)));
    EXPECT_EQ(recorder.full, std::vector<uid_t>{1000});
    EXPECT_TRUE(uses.begin(useOf(process++, 1001, kCapture, 0)));
    while (uses.size() < kMaxCameraUses) {
        // ASSERT leaves the test on a refusal, which would otherwise keep size() from growing and
        // the loop from ending.
        ASSERT_TRUE(uses.begin(useOf(process++, 0, kCapture, 0)));
    }
    EXPECT_FALSE(uses.begin(useOf(process++, 0, kCapture, 0)));
    EXPECT_EQ(uses.count(1000), kMaxCameraUsesPerUser);
    EXPECT_EQ(uses.count(1001), 1u);
    // Ids run on through refusals too: 1000 took 1 to the bound, the refused use took bound + 1,
    // so 1001 got bound + 2.
    EXPECT_EQ(uses.at(1001, 0)->process, kMaxCameraUsesPerUser + 2);
}

}  // namespace
