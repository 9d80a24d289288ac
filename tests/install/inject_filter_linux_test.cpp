/*
 * Builds a sysfs tree and a folder of filter lists in a temporary directory, runs text requests
 * through injectFilter, and compares the list files byte for byte. A request picks devices by
 * name; videoDeviceId gives the id that names a device's folder under lists(), where UpperFilters
 * and LowerFilters lie. A test therefore adds its cameras first, writes any starting list, then
 * injects and reads the files back. The result says whether the request could be carried out as a
 * whole: matching no device or passing over an unreadable list still counts as success. The last
 * tests turn to UVC cameras and to lists kept per driver.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "device_filter_store_linux.h"
#include "inject_filter.h"
#include "sysfs_fixture.h"
#include "temporary_directory.h"

namespace {

namespace fs = std::filesystem;

// A sysfs tree laid out as the kernel lays it out for USB cameras: the video4linux class
// entries are links into the devices tree, each entry's `device` link leads to the USB
// interface, and the USB device above it has `product` and `idVendor`.
class InjectFilterTest : public ::testing::Test {
protected:
    fs::path sys() const { return directory / "sys"; }
    fs::path lists() const { return directory / "tarq" / "devices"; }

    // Returns the hardware path that addVideoEntry needs. Call it once per physical device and
    // pass the same path for each of its nodes.
    fs::path addUsbDevice(const std::string& port, const std::string& product) {
        return sysfs.addUsbDevice(port, product);
    }

    // A video4linux entry of the given hardware; returns its device id.
    std::string addVideoEntry(const std::string& node, const fs::path& hardware,
                              const std::string& name) {
        sysfs.addVideoEntry(node, hardware, name);
        // value() throws when the entry has no id, so a broken fixture fails the test here instead
        // of passing on an empty id.
        return videoDeviceId(sys(), node).value();
    }

    // The node is called "video" plus the port, so port "1" gives video1; tests rely on this to
    // look the id up again. The name serves as the friendly name and the product as the
    // description.
    std::string addCamera(const std::string& port, const std::string& name,
                          const std::string& product) {
        return addVideoEntry("video" + port, addUsbDevice(port, product), name);
    }

    fs::path listFile(const std::string& id, const char* list = "UpperFilters") const {
        return lists() / id / list;
    }

    bool inject(const std::string& arguments) {
        // Emptied before each request, so debug holds the messages of the latest one only.
        debug.str({});
        return injectFilter(arguments, store, debug);
    }

    // Must stay the first member: the sysfs and store initializers below use its path, and members
    // are built in order of declaration and destroyed in reverse.
    TemporaryDirectory directory;
    SysfsFixture sysfs{directory / "sys"};
    SysfsDeviceFilterStore store{sys(), lists()};
    std::ostringstream debug;
};

TEST_F(InjectFilterTest, InstallationLeavesOneTarqInFrontOfTheOtherFilters) {
    const std::string withCopies = addCamera("1", "USB Video Device", "Cam One");
    const std::string withoutList = addCamera("2", "USB Video Device", "Cam Two");
    writeFixtureFile(listFile(withCopies), multiString({"tarq", "A", "tarq", "B", "tarq"}));

    // Three copies and six removals: the later rounds find no tarq left, and the second camera has
    // no list from the start. Removing a filter that is not there must still succeed.
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(inject("\"USB Video Device\" -remove tarq"));
    }
    EXPECT_TRUE(inject("\"USB Video Device\" tarq"));

    // With no position option the filter goes to the front, and A and B keep their order.
    EXPECT_EQ(readFixtureFile(listFile(withCopies)), multiString({"tarq", "A", "B"}));
    // The missing list and its folder are created by the write.
    EXPECT_EQ(readFixtureFile(listFile(withoutList)), multiString({"tarq"}));
    EXPECT_EQ(debug.str(), "");
    // Replaced by renaming: no temporary file stays beside the list.
    EXPECT_EQ(std::distance(fs::directory_iterator(lists() / withCopies), {}), 1);
}

TEST_F(InjectFilterTest, ListOptionChoosesTheFileAndAnEmptiedListIsDeleted) {
    const std::string id = addCamera("1", "USB Video Device", "Cam");
    writeFixtureFile(listFile(id), multiString({"A"}));

    EXPECT_TRUE(inject("-lower \"USB Video Device\" TARQ"));
    // The name is stored in the case it was typed in, though the removal below finds it ignoring
    // case.
    EXPECT_EQ(readFixtureFile(listFile(id, "LowerFilters")), multiString({"TARQ"}));
    EXPECT_EQ(readFixtureFile(listFile(id)), multiString({"A"}));

    EXPECT_TRUE(inject("\"USB Video Device\" -l -remove tarq"));
    // TARQ was the only name in the lower list, so its removal leaves nothing and the file goes
    // too.
    EXPECT_FALSE(fs::exists(listFile(id, "LowerFilters")));
    EXPECT_EQ(readFixtureFile(listFile(id)), multiString({"A"}));
}

TEST_F(InjectFilterTest, MatchesFriendlyNameOrElseDescriptionIgnoringCase) {
    const std::string byName = addCamera("1", "USB Video Device", "Acme Cam");
    const std::string byDescription = addCamera("2", "Integrated Camera", "USB VIDEO DEVICE");
    const std::string other = addCamera("3", "Other Camera", "Other Cam");
    // A list with another filter in it shows an unwanted edit, and it also gives this camera a
    // folder, which the count below includes.
    writeFixtureFile(listFile(other), multiString({"A"}));
    // A camera without hardware behind it (a loopback device): no description.
    const fs::path loopback = sys() / "devices" / "virtual" / "video4linux" / "video9";
    // The name ends in a newline, yet the request further down finds it as Loopback, so the
    // newline must not take part in the match.
    writeFixtureFile(loopback / "name", "Loopback\n");
    // The relative target is resolved from the link's own folder, sys/class/video4linux, so two
    // steps up lead to sys.
    fs::create_directory_symlink("../../devices/virtual/video4linux/video9",
                                 sys() / "class" / "video4linux" / "video9");

    EXPECT_TRUE(inject("\"usb video device\" tarq"));

    EXPECT_EQ(readFixtureFile(listFile(byName)), multiString({"tarq"}));
    EXPECT_EQ(readFixtureFile(listFile(byDescription)), multiString({"tarq"}));
    EXPECT_EQ(readFixtureFile(listFile(other)), multiString({"A"}));
    // The folders of byName, byDescription and other. The loopback device did not match, so it
    // must not have got one.
    EXPECT_EQ(std::distance(fs::directory_iterator(lists()), {}), 3);

    EXPECT_TRUE(inject("Loopback tarq"));
    EXPECT_EQ(readFixtureFile(listFile(videoDeviceId(sys(), "video9").value())),
              multiString({"tarq"}));
}

TEST_F(InjectFilterTest, ListsLongerThan512BytesKeepAllTheirNames) {
    const std::string id = addCamera("1", "USB Video Device", "Cam");
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) {
        names.push_back("filter" + std::to_string(i));
    }
    writeFixtureFile(listFile(id), multiString(names));
    // Guards the test itself: the names alone take 10 * 7 + 90 * 8 = 790 bytes, and a shorter
    // fixture would prove nothing about the limit.
    ASSERT_GT(multiString(names).size(), 512u);

    EXPECT_TRUE(inject("\"USB Video Device\" -last tarq"));

    names.push_back("tarq");
    EXPECT_EQ(readFixtureFile(listFile(id)), multiString(names));
}

TEST_F(InjectFilterTest, UnreadableListLeavesThatDeviceAlone) {
    const std::string readable = addCamera("1", "USB Video Device", "Cam One");
    // Tests run as root, where permissions stop no read; these fail to read for other
    // reasons, and all but the folder would be replaced by a write.
    const struct {
        const char* port;
        // Puts something unreadable where the list belongs: a folder, a FIFO, or a link to itself,
        // which fails to open because it never resolves.
        void (*make)(const fs::path& list);
        // What must still be found at the path after the request.
        fs::file_type type;
    } unreadable[] = {
        {"2", [](const fs::path& list) { fs::create_directories(list); }, fs::file_type::directory},
        {"3", [](const fs::path& list) { ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0); },
         fs::file_type::fifo},
        {"4", [](const fs::path& list) { fs::create_symlink(list.filename(), list); },
         fs::file_type::symlink},
    };
    for (const auto& u : unreadable) {
        const fs::path list = listFile(addCamera(u.port, "USB Video Device", "Cam"));
        // Neither mkfifo nor create_symlink makes missing parent folders.
        fs::create_directories(list.parent_path());
        u.make(list);
    }

    // One unreadable list does not fail the request; the other matching devices are still edited.
    EXPECT_TRUE(inject("\"USB Video Device\" tarq"));

    EXPECT_EQ(readFixtureFile(listFile(readable)), multiString({"tarq"}));
    for (const auto& u : unreadable) {
        const fs::path list = listFile(videoDeviceId(sys(), std::string("video") + u.port).value());
        // symlink_status looks at the link itself, where status would try to follow the loop and
        // fail.
        EXPECT_EQ(fs::symlink_status(list).type(), u.type) << list;
        // Only the obstacle is left, so no temporary file was started beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(list.parent_path()), {}), 1);
    }
}

TEST_F(InjectFilterTest, NodesOfOneCameraShareItsListsAndAreEditedOnce) {
    // Added once and shared by both nodes. Two addCamera calls would make two separate devices
    // with different ids.
    const fs::path hardware = addUsbDevice("1", "Cam");
    const std::string capture = addVideoEntry("video0", hardware, "USB Video Device");
    const std::string metadata = addVideoEntry("video1", hardware, "USB Video Device");
    ASSERT_EQ(capture, metadata);

    EXPECT_TRUE(inject("\"USB Video Device\" tarq"));

    EXPECT_EQ(readFixtureFile(listFile(capture)), multiString({"tarq"}));
}

TEST_F(InjectFilterTest, DeviceIdSurvivesANewVideoNumber) {
    const fs::path hardware = addUsbDevice("1-4", "Cam");
    const std::string id = addVideoEntry("video0", hardware, "USB Video Device");
    const std::string otherPort = addCamera("2", "Other", "Other");
    EXPECT_NE(id, otherPort);
    // The id is joined to the lists folder as a single component, so it must hold no slash;
    // filename() would cut off whatever stands before one.
    EXPECT_EQ(fs::path(id).filename(), id);  // one folder name
    EXPECT_TRUE(inject("\"USB Video Device\" tarq"));

    // After a reboot the same camera comes up as video3.
    fs::remove(sys() / "class" / "video4linux" / "video0");
    // The class entry above is only a link, so the folder it led to has to go as well.
    fs::remove_all(hardware / "video4linux" / "video0");
    EXPECT_EQ(addVideoEntry("video3", hardware, "USB Video Device"), id);

    EXPECT_TRUE(inject("\"USB Video Device\" -remove tarq"));
    // Asked for through video3, the removal reached the list written while the camera was video0,
    // and emptied it.
    EXPECT_FALSE(fs::exists(listFile(id)));
}

TEST_F(InjectFilterTest, FailuresChangeNothingAndSayWhy) {
    const std::string id = addCamera("1", "USB Video Device", "Cam");
    writeFixtureFile(listFile(id), multiString({"A"}));
    // Its sysfs root does not exist but it shares the lists folder, so a wrong write through it
    // would show in the final check.
    SysfsDeviceFilterStore noSysfs{directory / "missing", lists()};

    struct Case {
        const char* arguments;
        // A reference, so that a row can name the working store or the one without sysfs.
        DeviceFilterStore& store;
        // Blank arguments fail without a word; the other rows must give exactly this text.
        const char* message;
    } cases[] = {
        {"", store, ""},
        {" \t ", store, ""},
        {"\"USB Video Device\"", store, "InjectFilter - invalid arguments\n"},
        {"\"USB Video Device\" tarq more", store, "InjectFilter - invalid arguments\n"},
        {"\"USB Video Device\" tarq -before", store, "InjectFilter - invalid arguments\n"},
        {"-x \"USB Video Device\" tarq", store, "InjectFilter - invalid arguments\n"},
        {"\"USB Video Device\" tarq", noSysfs, "InjectFilter - error trying to inject filter\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        std::ostringstream out;
        EXPECT_FALSE(injectFilter(c.arguments, c.store, out));
        EXPECT_EQ(out.str(), c.message);
    }
    EXPECT_EQ(readFixtureFile(listFile(id)), multiString({"A"}));
}

TEST_F(InjectFilterTest, NoVideoDriverMeansNoDevices) {
    // The class folder without video4linux in it means no video driver. That is a success with
    // nothing to do, unlike a missing sysfs root, which is an error.
    fs::create_directories(sys() / "class");
    EXPECT_TRUE(inject("\"USB Video Device\" tarq"));
    EXPECT_FALSE(fs::exists(lists()));
}

TEST_F(InjectFilterTest, StoreKeepsListBytesExactly) {
    const std::string id = addCamera("1", "USB Video Device", "Cam");
    EXPECT_EQ(store.readFilterList(id, FilterListKind::upper).outcome,
              FilterListReading::Outcome::absent);

    // Long, with a NUL early on, so that code stopping at a NUL or at a small buffer would give
    // back fewer bytes.
    std::string bytes(10000, 'x');
    bytes[17] = '\0';
    ASSERT_TRUE(store.writeFilterList(id, FilterListKind::upper, bytes));
    const FilterListReading reading = store.readFilterList(id, FilterListKind::upper);
    EXPECT_EQ(reading.outcome, FilterListReading::Outcome::read);
    EXPECT_EQ(reading.bytes, bytes);

    // A file of no bytes is read as it is; the edit takes it for the empty list.
    ASSERT_TRUE(store.writeFilterList(id, FilterListKind::upper, ""));
    EXPECT_EQ(store.readFilterList(id, FilterListKind::upper).outcome,
              FilterListReading::Outcome::read);
    EXPECT_TRUE(inject("\"USB Video Device\" tarq"));
    EXPECT_EQ(readFixtureFile(listFile(id)), multiString({"tarq"}));

    EXPECT_TRUE(store.removeFilterList(id, FilterListKind::upper));
    // The file is already gone by now, and removing an absent list still succeeds.
    EXPECT_TRUE(store.removeFilterList(id, FilterListKind::upper));
    EXPECT_EQ(store.readFilterList(id, FilterListKind::upper).outcome,
              FilterListReading::Outcome::absent);
    // An id that leads out of the lists folder is reported as failed. Calling it absent would tell
    // the caller that it may write a new list there.
    EXPECT_EQ(store.readFilterList("../escape", FilterListKind::upper).outcome,
              FilterListReading::Outcome::failed);
}

}  // namespace

namespace {

TEST_F(InjectFilterTest, UsbVideoDeviceMeansEveryUvcCameraWhateverItsMakerCallsIt) {
    struct Camera {
        const char* port;
        const char* name;     // the `name` file, as the driver fills it in
        const char* product;  // the USB product string
        const char* driver;   // bound to the interface; "" for none
        // Whether a request for "USB Video Device" must reach this camera. The uvcvideo driver is
        // enough whatever the names say; with another driver or none, the name or the product has
        // to match.
        bool answers;
    };
    const Camera cameras[] = {
        {"1-6", "Integrated Camera: Integrated C", "Integrated Camera", "uvcvideo", true},
        {"1-4", "HD Pro Webcam C920", "HD Pro Webcam C920", "uvcvideo", true},
        {"2-1", "Hauppauge WinTV-HVR-950", "WinTV HVR-950", "em28xx", false},
        {"2-2", "Grabber", "USB Video Device", "em28xx", true},  // its description says so
        {"2-3", "Loose Camera", "Loose Camera", "", false},      // no driver bound
    };
    for (const Camera& camera : cameras) {
        const fs::path hardware = sysfs.addUsbDevice(camera.port, camera.product, camera.driver);
        addVideoEntry("video" + std::string(camera.port), hardware, camera.name);
    }

    ASSERT_TRUE(inject("\"USB Video Device\" tarq"));
    for (const Camera& camera : cameras) {
        SCOPED_TRACE(camera.name);
        const std::string id = videoDeviceId(sys(), "video" + std::string(camera.port)).value();
        // readFixtureFile gives nullopt for a missing file, so a camera that must not answer is
        // checked for having no list at all.
        EXPECT_EQ(readFixtureFile(listFile(id)),
                  camera.answers ? std::optional(multiString({"tarq"})) : std::nullopt);
    }
    // The class name is not a wildcard for any other name.
    ASSERT_TRUE(inject("\"HD Pro Webcam\" -remove tarq"));
    // "HD Pro Webcam" is only the beginning of the camera's name. It matches nothing, the request
    // still succeeds, and the list stays.
    EXPECT_TRUE(fs::exists(listFile(videoDeviceId(sys(), "video1-4").value())));
}

TEST_F(InjectFilterTest, CaptureAndMetadataNodesOfAUvcCameraAreOneDevice) {
    sysfs.addUvcCamera("1-6", "video0", "video1", "Integrated Camera: Integrated C",
                       "Integrated Camera");
    const std::string id = videoDeviceId(sys(), "video0").value();
    // Both nodes lead to one USB device and so to one folder of lists.
    EXPECT_EQ(videoDeviceId(sys(), "video1"), id);
    EXPECT_EQ(videoDeviceDriver(sys(), "video1"), std::optional<std::string>("uvcvideo"));

    ASSERT_TRUE(inject("\"USB Video Device\" tarq"));
    EXPECT_EQ(readFixtureFile(listFile(id)), multiString({"tarq"}));
}

TEST_F(InjectFilterTest, ClassWideListGetsTheFilterFirstOnceAndIsWrittenOnlyWhenChanged) {
    // The store is given the devices folder only, so it must find the class-wide lists in the
    // folder drivers beside it.
    const fs::path classList = directory / "tarq" / "drivers" / "uvcvideo" / "UpperFilters";
    struct Case {
        const char* name;
        std::optional<std::string> before;
        std::string after;
    };
    const Case cases[] = {
        {"no list yet", std::nullopt, multiString({"tarq"})},
        {"copies and others", multiString({"other", "TARQ", "tarq", "more"}),
         multiString({"tarq", "other", "more"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Does nothing in the first round; later it clears the previous row's result, so that each
        // row starts from its own state.
        fs::remove(classList);
        if (c.before) {
            writeFixtureFile(classList, *c.before);
        }
        std::string error;
        ASSERT_TRUE(
            putFilterFirstForDriver(store, "uvcvideo", FilterListKind::upper, "tarq", error))
            << error;
        // Copies are dropped whatever their case: other, TARQ, tarq, more becomes tarq, other,
        // more.
        EXPECT_EQ(readFixtureFile(classList), c.after);
    }

    // Already so: nothing to write, so a user without rights to the folder is not stopped.
    fs::permissions(classList.parent_path(), fs::perms(0555));
    std::string error;
    EXPECT_TRUE(putFilterFirstForDriver(store, "uvcvideo", FilterListKind::upper, "tarq", error));
    // Put back so that the temporary directory can be emptied; deleting a file needs write
    // permission on its folder.
    fs::permissions(classList.parent_path(), fs::perms(0755));

    // A list that cannot be read is not overwritten, and says why.
    writeFixtureFile(directory / "tarq" / "drivers" / "uvcvideo2", "a file, not a folder");
    // A plain file stands where the driver's folder should be, so opening the list fails for
    // another reason than its absence and must not be taken for "no list yet".
    EXPECT_FALSE(putFilterFirstForDriver(store, "uvcvideo2", FilterListKind::upper, "tarq", error));
    EXPECT_EQ(error, "The class-wide filter list of uvcvideo2 cannot be read.");
}

}  // namespace
