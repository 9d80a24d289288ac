/*
 * Checks which video4linux entries findGuardedDevices picks out of a fixture tree, and how
 * parseDeviceNumber reads a `dev` file. The finder tests lay out entries and filter lists under a
 * temporary directory, then pass its sysfs root and list root to the finder. Results are compared
 * by position, so the order of the found devices is checked too. No daemon or probe process is
 * started.
 */
#include "guarded_devices.h"

#include <gtest/gtest.h>

#include "guard_test_support.h"
#include "temporary_directory.h"

namespace {

struct ListCase {
    const char* entry;
    std::optional<std::string> upper;  // none: no such list
    std::optional<std::string> lower;
    bool guarded;
};

TEST(FindGuardedDevices, GuardsTheCamerasWhoseUpperOrLowerListHoldsTarq) {
    TemporaryDirectory directory;
    FixtureCameras cameras(directory / "fixture");
    // The explicit length 7 in the video4 row keeps the bytes after the leading NUL; built from
    // the bare literal, the string would be empty and the row would test nothing.
    const ListCase cases[] = {
        {"video0", multiString({"tarq"}), std::nullopt, true},
        {"video1", std::nullopt, multiString({"kstream", "TaRq"}), true},
        {"video2", multiString({"tarqx"}), multiString({"xtarq"}), false},
        {"video3", std::nullopt, std::nullopt, false},
        // The list ends at its first empty name.
        {"video4", std::nullopt, std::string("\0tarq\0\0", 7), false},
        // Bytes that break off without their NULs still name the filter.
        {"video5", std::string("tarq"), std::nullopt, true},
    };
    // Follows the entry's digit, so the rows expected are video0, video1 and video5 with minors 0,
    // 1 and 5.
    std::uint32_t minor = 0;
    std::vector<GuardedDevice> expected;
    for (const ListCase& c : cases) {
        cameras.add(c.entry, {81, minor});
        if (c.upper) {
            cameras.setList(c.entry, "UpperFilters", *c.upper);
        }
        if (c.lower) {
            cameras.setList(c.entry, "LowerFilters", *c.lower);
        }
        if (c.guarded) {
            // The device id stays empty because the loop below compares only names and numbers.
            expected.push_back({c.entry, {81, minor}, {}});
        }
        ++minor;
    }
    // An entry whose `dev` cannot be read is left out, whatever its lists say.
    cameras.add("video6", {81, 6});
    cameras.setList("video6", "UpperFilters", multiString({"tarq"}));
    std::filesystem::remove(cameras.sysRoot() / "class" / "video4linux" / "video6" / "dev");

    const std::vector<GuardedDevice> found =
        findGuardedDevices(cameras.sysRoot(), cameras.listRoot());
    // Fatal on a mismatch, since the loop indexes both vectors by the same i.
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].entryName, expected[i].entryName);
        EXPECT_EQ(found[i].number, expected[i].number);
    }
}

TEST(FindGuardedDevices, ClassWideListGuardsEveryNodeOfItsDriversCameras) {
    TemporaryDirectory directory;
    FixtureCameras cameras(directory / "fixture");
    cameras.add("video0", {81, 0}, "uvcvideo");
    cameras.add("video1", {81, 1}, "uvcvideo", "video0");  // video0's metadata node
    cameras.add("video2", {81, 2}, "em28xx");
    cameras.add("video3", {81, 3});
    cameras.setDriverList("uvcvideo", "UpperFilters", multiString({"tarq"}));
    // A class-wide list that lacks tarq must not guard video2; video3 has no driver, so neither
    // list reaches it.
    cameras.setDriverList("em28xx", "LowerFilters", multiString({"other"}));

    const std::vector<GuardedDevice> found =
        findGuardedDevices(cameras.sysRoot(), cameras.listRoot());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].entryName, "video0");
    EXPECT_EQ(found[1].entryName, "video1");
    EXPECT_EQ(found[0].deviceId, found[1].deviceId);
    // Two nodes with one device id count as one camera.
    EXPECT_EQ(countCameras(found), 1u);
}

TEST(FindGuardedDevices, NoVideoDevicesGuardNothing) {
    TemporaryDirectory directory;
    // Neither folder was created, so missing roots must give an empty result.
    EXPECT_TRUE(findGuardedDevices(directory / "sys", directory / "lists").empty());
}

TEST(ParseDeviceNumber, ReadsWhatSysfsWrites) {
    // The trailing newline is optional, but both numbers must be there and nothing may follow the
    // second: "81:0:1" is refused whole, not read as 81:0.
    const std::pair<const char*, std::optional<DeviceNumber>> cases[] = {
        {"81:0\n", DeviceNumber{81, 0}},
        {"1:7", DeviceNumber{1, 7}},
        {"81", std::nullopt},
        {":0", std::nullopt},
        {"81:", std::nullopt},
        {"a:1", std::nullopt},
        {"81:0:1", std::nullopt},
        {"-1:0", std::nullopt},
    };
    for (const auto& [text, number] : cases) {
        EXPECT_EQ(parseDeviceNumber(text), number) << text;
    }
}

}  // namespace
