#include <gtest/gtest.h>

#include <sstream>

#include "controller_fixture.h"
#include "modal_answerer.h"
#include "protocol_server_fixture.h"
#include "sysfs_fixture.h"
#include "test_printers.h"

namespace {

namespace fs = std::filesystem;

class InstallationTest : public ::testing::Test {
protected:
    void SetUp() override { f.controller->openStore(); }

    fs::path unit() const { return f.directory / "systemd" / "tarq.service"; }
    std::string systemctlCalls() const {
        return readFixtureFile(f.directory / "systemctl.log").value_or("");
    }
    void failSystemctl() const { writeFixtureFile(f.directory / "systemctl.status", "1\n"); }
    std::vector<std::string> installStatus() const {
        return f.rows("select * from tblapplication");
    }
    fs::path upperFilters(const std::string& entry) const {
        return f.directory / "devices" / videoDeviceId(f.directory / "sys", entry).value() /
               "UpperFilters";
    }
    fs::path classList() const { return f.directory / "drivers" / "uvcvideo" / "UpperFilters"; }

    ControllerFixture f;
    SysfsFixture sys{f.directory / "sys"};
    // The driver: it says how many cameras it guards.
    ProtocolServerFixture driver{f.devicePath()};
};

const char* const kLater = "USB webcams plugged in later are guarded as they appear.";

// after: what follows the line about later webcams, such as a change of the service's start.
QStringList installed(const std::string& guarded, const QString& after = {}) {
    return {"Kernel Components succesfully installed. | " + QString::fromStdString(guarded) + " " +
            kLater + after};
}
QStringList failedBecause(const std::string& reason) {
    return {"Installation Failed | " + QString::fromStdString(reason)};
}

// What the flow asks systemd and tells it, for a unit it did not know.
const std::string kNewServiceCalls =
    "show --property=LoadState --value tarq.service\n"
    "daemon-reload\n"
    "show --property=LoadState --value tarq.service\n"
    "is-enabled tarq.service\n"
    "enable tarq.service\n"
    "is-active --quiet tarq.service\n"
    "start tarq.service\n";

TEST_F(InstallationTest, FirstRunWritesTheUnitRegistersTheCamerasAndTheirClassAndRemembersIt) {
    // A laptop's camera and a plugged-in webcam, each with its metadata node; a capture card
    // of another driver; a camera whose name says what Windows would call it.
    sys.addUvcCamera("1-6", "video0", "video1", "Integrated Camera: Integrated C",
                     "Integrated Camera");
    sys.addUvcCamera("1-4", "video2", "video3", "HD Pro Webcam C920", "HD Pro Webcam C920");
    sys.addVideoEntry("video4", sys.addUsbDevice("2-1", "WinTV HVR-950", "em28xx"),
                      "Hauppauge WinTV-HVR-950");
    sys.addCamera("1-5", "Integrated Camera", "usb video device");  // matched by description
    writeFixtureFile(upperFilters("video2"), multiString({"tarq", "ksthunk", "tarq", "TARQ"}));
    writeFixtureFile(upperFilters("video4"), multiString({"grabfilter"}));
    driver.setGuardedCount({4, 2});

    ModalAnswerer answerer({ModalAnswerer::press("OK")});
    testing::internal::CaptureStdout();
    f.controller->checkInstallation();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Create Service\n");

    EXPECT_EQ(answerer.seen(), installed("2 webcams are guarded now."));
    EXPECT_EQ(readFixtureFile(unit()), SystemdServiceManager::unitText(tarqService()));
    EXPECT_EQ(systemctlCalls(), kNewServiceCalls);
    EXPECT_EQ(readFixtureFile(upperFilters("video0")), multiString({"tarq"}));
    EXPECT_EQ(readFixtureFile(upperFilters("video2")), multiString({"tarq", "ksthunk"}));
    EXPECT_EQ(readFixtureFile(upperFilters("video4")), multiString({"grabfilter"}));
    EXPECT_EQ(readFixtureFile(upperFilters("video1-5")), multiString({"tarq"}));
    EXPECT_EQ(readFixtureFile(classList()), multiString({"tarq"}));
    EXPECT_EQ(installStatus(), std::vector<std::string>{"1"});
    EXPECT_EQ(f.controller->installStatusValue(), 1);

    // Installed: the flow does nothing any more.
    ModalAnswerer none({});
    f.controller->checkInstallation();
    EXPECT_TRUE(none.seen().isEmpty());
    EXPECT_EQ(systemctlCalls(), kNewServiceCalls);
}

// A start waits until the guard is up; a tarqd that ended comes back after a pause however
// often it failed, except when the kernel refuses the guard.
TEST(TarqUnit, IsOfTypeNotifyAndRestartsWithoutALimitUnlessTheKernelRefusesTheGuard) {
    EXPECT_EQ(SystemdServiceManager::unitText({"tarq", "Tarq Protector", "/usr/libexec/tarqd"}),
              "[Unit]\n"
              "Description=Tarq Protector\n"
              "Documentation=man:tarqd(8)\n"
              "StartLimitIntervalSec=0\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              "ExecStart=/usr/libexec/tarqd\n"
              "Restart=always\n"
              "RestartSec=2\n"
              "RestartPreventExitStatus=69\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
}

TEST_F(InstallationTest, ServiceOutcomes) {
    enum class Unit { none, written, packaged, masked };
    struct Case {
        const char* name;
        Unit unit;
        bool enabled;
        bool running;
        bool systemctlFails;
        std::string systemctlSays;
        QStringList boxes;
        std::string calls;
        std::string status;
    };
    const std::string show = "show --property=LoadState --value tarq.service\n";
    const std::string jobFailed =
        "Job for tarq.service failed because the control process exited with error code.";
    const Case cases[] = {
        {"packaged, enabled and running", Unit::packaged, true, true, false, "",
         installed("1 webcam is guarded now."),
         show + "is-enabled tarq.service\nis-active --quiet tarq.service\n", "1"},
        {"an earlier run could not enable it", Unit::written, false, false, false, "",
         installed("1 webcam is guarded now.", " The service tarq now starts at boot."),
         show + "is-enabled tarq.service\nenable tarq.service\nis-active --quiet "
                "tarq.service\nstart tarq.service\n",
         "1"},
        // What systemd says when tarqd ends before it is ready (it cannot guard).
        {"tarqd exits at once", Unit::written, true, false, true, jobFailed + "\n",
         failedBecause("systemctl start tarq.service failed (exit status 1): " + jobFailed),
         show + "is-enabled tarq.service\nis-active --quiet tarq.service\nstart tarq.service\n",
         "0"},
        {"new, reload fails silently", Unit::none, false, false, true, "",
         failedBecause("systemctl daemon-reload failed (exit status 1)."), show + "daemon-reload\n",
         "0"},
        {"masked", Unit::masked, false, false, false, "",
         failedBecause("The service tarq is masked, so it may not be started (systemctl unmask "
                       "tarq.service lifts that)."),
         show, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.execute("update tblapplication set installstatus=0;");
        for (const char* file : {"systemctl.log", "systemctl.status", "enabled", "active",
                                 "systemd/tarq.service", "packaged/tarq.service"}) {
            fs::remove(f.directory / file);
        }
        writeFixtureFile(f.directory / "systemctl.message", c.systemctlSays);
        switch (c.unit) {
            case Unit::none:
                break;
            case Unit::written:
                writeFixtureFile(unit(), "[Unit]\n");
                break;
            case Unit::packaged:
                writeFixtureFile(f.directory / "packaged" / "tarq.service", "[Unit]\n");
                break;
            case Unit::masked:
                fs::create_symlink("/dev/null", unit());
                break;
        }
        if (c.enabled) {
            writeFixtureFile(f.directory / "enabled", "");
        }
        if (c.running) {
            writeFixtureFile(f.directory / "active", "");
        }
        if (c.systemctlFails) {
            failSystemctl();
        }
        ModalAnswerer answerer({ModalAnswerer::press("OK")});
        testing::internal::CaptureStdout();
        f.controller->checkInstallation();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(answerer.seen(), c.boxes);
        EXPECT_EQ(systemctlCalls(), c.calls);
        EXPECT_EQ(installStatus(), std::vector<std::string>{c.status});
    }
}

TEST_F(InstallationTest, SuccessTellsHowManyCamerasAreGuardedNow) {
    const std::pair<GuardedCount, std::string> cases[] = {
        {{0, 0}, "No webcam is guarded yet."},
        {{2, 1}, "1 webcam is guarded now."},
        {{5, 3}, "3 webcams are guarded now."},
    };
    writeFixtureFile(unit(), "[Unit]\n");
    writeFixtureFile(f.directory / "enabled", "");
    for (const auto& [count, text] : cases) {
        SCOPED_TRACE(text);
        f.execute("update tblapplication set installstatus=0;");
        driver.setGuardedCount(count);
        ModalAnswerer answerer({ModalAnswerer::press("OK")});
        f.controller->checkInstallation();
        EXPECT_EQ(answerer.seen(), installed(text));
    }
    // A driver that does not answer cannot be taken to guard anything.
    f.execute("update tblapplication set installstatus=0;");
    driver.stop();
    ModalAnswerer answerer({ModalAnswerer::press("OK")});
    f.controller->checkInstallation();
    EXPECT_EQ(answerer.seen(), installed("The driver did not say which webcams it guards."));
}

TEST_F(InstallationTest, FailureBoxTellsWhyWithoutBlamingAnAdministratorsRights) {
    // These tests run as root: whatever fails, the box must not ask for admin rights.
    struct Case {
        const char* name;
        const char* removed;  // below the test folder
        std::string reason;
    };
    const Case cases[] = {
        {"systemd not running", "systemd-running",
         "systemd is not running on this machine (it was not booted with systemd), so the tarq "
         "service can be neither installed nor started."},
        {"nowhere to write the unit", "systemd",
         "The service unit " + unit().string() + " cannot be written: No such file or directory."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(f.directory / c.removed);
        fs::remove(f.directory / "systemctl.log");
        ModalAnswerer answerer({ModalAnswerer::press("OK")});
        f.controller->checkInstallation();
        EXPECT_EQ(answerer.seen(), failedBecause(c.reason));
        EXPECT_EQ(systemctlCalls().find("daemon-reload"), std::string::npos);
        EXPECT_EQ(installStatus(), std::vector<std::string>{"0"});
        fs::create_directories(f.directory / c.removed);
    }
}

TEST_F(InstallationTest, OtherFlagValuesAreLeftAlone) {
    f.execute("update tblapplication set installstatus=7;");
    ModalAnswerer none({});
    f.controller->checkInstallation();
    EXPECT_TRUE(none.seen().isEmpty());
    EXPECT_FALSE(fs::exists(unit()));
}

// After the flow the check button starts a stopped service once more; how it starts at boot
// is the administrator's to say, and stays.
TEST_F(InstallationTest, CheckButtonStartsTheServiceOnceMoreAfterTheFlow) {
    f.execute("update tblapplication set installstatus=1;");
    writeFixtureFile(unit(), "[Unit]\n");
    testing::internal::CaptureStdout();
    f.controller->debug();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Create Service\n");
    EXPECT_EQ(systemctlCalls(),
              "show --property=LoadState --value tarq.service\n"
              "is-active --quiet tarq.service\nstart tarq.service\n");
}

// Each step that changes a service asks a user who is not root for an administrator's
// password: once a run at most. The first installation enables and starts with one step; after
// that a stopped service is told in a box and the tray's tooltip, with the command.
TEST_F(InstallationTest, UserWhoIsNotRootIsAskedForAPasswordOnceARun) {
    const auto passwordRequests = [&] {
        std::size_t count = 0;
        std::istringstream calls(systemctlCalls());
        for (std::string line; std::getline(calls, line);) {
            count += line.starts_with("enable") || line.starts_with("start") ||
                     line.starts_with("daemon-reload");
        }
        return count;
    };
    writeFixtureFile(f.directory / "packaged" / "tarq.service", "[Unit]\n");
    CAccessController user(f.window.get(), f.system(false));
    user.openStore();
    {
        ModalAnswerer answerer({ModalAnswerer::press("OK")});
        user.checkInstallation();
        EXPECT_EQ(answerer.seen(),
                  installed("1 webcam is guarded now.", " The service tarq now starts at boot."));
    }
    EXPECT_EQ(systemctlCalls(),
              "show --property=LoadState --value tarq.service\nis-enabled tarq.service\n"
              "enable --now tarq.service\nis-active --quiet tarq.service\n");

    // The service stops; the user refuses the password, or is not an administrator.
    fs::remove(f.directory / "active");
    writeFixtureFile(f.directory / "systemctl.message", "Access denied\n");
    failSystemctl();
    ModalAnswerer boxes(
        {ModalAnswerer::press("OK"), ModalAnswerer::press("OK"), ModalAnswerer::press("OK")});
    for (int click = 0; click < 3; ++click) {
        user.debug();
    }
    EXPECT_EQ(passwordRequests(), 1u) << systemctlCalls();
    const QString command = "sudo systemctl start tarq.service";
    // The installation's was the one request of the run: every click tells instead.
    ASSERT_EQ(boxes.seen().size(), 3) << boxes.seen().join("\n").toStdString();
    EXPECT_TRUE(boxes.seen()[0].startsWith("The camera guard's service is not running. | "));
    EXPECT_TRUE(boxes.seen()[0].endsWith(command)) << boxes.seen()[0].toStdString();
    EXPECT_TRUE(f.window->trayStatus().endsWith(
        "(the service is not running; an administrator runs " + command + ")"))
        << f.window->trayStatus().toStdString();
}

TEST(InstallationDeathTest, DatabaseThatCannotBeCreatedEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ControllerFixture f;
            // A file where the data folder should go: nothing can be created there.
            writeFixtureFile(f.directory / "morvane", "not a folder");
            ModalAnswerer answerer({ModalAnswerer::press("OK")});
            f.controller->checkInstallation();
        },
        ::testing::ExitedWithCode(255), "");
}

}  // namespace
