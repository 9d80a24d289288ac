#include <gtest/gtest.h>

#include "controller_fixture.h"
#include "modal_answerer.h"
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
    fs::path upperFilters(const std::string& port) const {
        return f.directory / "devices" /
               videoDeviceId(f.directory / "sys", "video" + port).value() / "UpperFilters";
    }

    ControllerFixture f;
    SysfsFixture sys{f.directory / "sys"};
};

const QStringList kInstalled{
    "Kernel Components succesfully installed. | Please restart your computer to start web cam "
    "protection!"};
QStringList failedBecause(const std::string& reason) {
    return {"Installation Failed | " + QString::fromStdString(reason)};
}

TEST_F(InstallationTest, FirstRunWritesTheUnitRegistersTheFilterAndRemembersIt) {
    sys.addCamera("1-4", "USB Video Device", "HD Webcam");
    sys.addCamera("1-5", "Integrated Camera", "usb video device");  // matched by description
    sys.addCamera("1-6", "Capture Card", "Grabber");
    writeFixtureFile(upperFilters("1-4"), multiString({"tarq", "ksthunk", "tarq", "TARQ"}));
    writeFixtureFile(upperFilters("1-6"), multiString({"grabfilter"}));

    ModalAnswerer answerer({ModalAnswerer::press("OK")});
    testing::internal::CaptureStdout();
    f.controller->checkInstallation();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Create Service\n");

    EXPECT_EQ(answerer.seen(), kInstalled);
    EXPECT_EQ(readFixtureFile(unit()),
              "[Unit]\nDescription=Tarq Protector\n\n[Service]\nExecStart=" + driverFilePath() +
                  "\nRestart=always\n\n[Install]\nWantedBy=multi-user.target\n");
    EXPECT_EQ(systemctlCalls(), "daemon-reload\nenable tarq.service\nstart tarq.service\n");
    EXPECT_EQ(readFixtureFile(upperFilters("1-4")), multiString({"tarq", "ksthunk"}));
    EXPECT_EQ(readFixtureFile(upperFilters("1-5")), multiString({"tarq"}));
    EXPECT_EQ(readFixtureFile(upperFilters("1-6")), multiString({"grabfilter"}));
    EXPECT_EQ(installStatus(), std::vector<std::string>{"1"});
    EXPECT_EQ(f.controller->installStatusValue(), 1);

    // Installed: the flow does nothing any more.
    ModalAnswerer none({});
    f.controller->checkInstallation();
    EXPECT_TRUE(none.seen().isEmpty());
    EXPECT_EQ(systemctlCalls(), "daemon-reload\nenable tarq.service\nstart tarq.service\n");
}

TEST_F(InstallationTest, ServiceOutcomes) {
    struct Case {
        const char* name;
        bool unitExists;
        bool systemctlFails;
        std::string systemctlSays;
        QStringList boxes;
        std::string calls;
        std::string status;
    };
    const std::string jobFailed =
        "Job for tarq.service failed because the control process exited with error code.";
    const Case cases[] = {
        {"existing and running", true, false, "", kInstalled, "start tarq.service\n", "1"},
        {"existing, fails to start", true, true, jobFailed + "\n",
         failedBecause("systemctl start tarq.service failed (exit status 1): " + jobFailed),
         "start tarq.service\n", "0"},
        {"new, reload fails silently", false, true, "",
         failedBecause("systemctl daemon-reload failed (exit status 1)."), "daemon-reload\n",
         "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.execute("update tblapplication set installstatus=0;");
        fs::remove(f.directory / "systemctl.log");
        fs::remove(f.directory / "systemctl.status");
        fs::remove(unit());
        writeFixtureFile(f.directory / "systemctl.message", c.systemctlSays);
        if (c.unitExists) {
            writeFixtureFile(unit(), "[Unit]\n");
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
         "The service unit cannot be written into " + (f.directory / "systemd").string() +
             ": No such file or directory."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(f.directory / c.removed);
        ModalAnswerer answerer({ModalAnswerer::press("OK")});
        f.controller->checkInstallation();
        EXPECT_EQ(answerer.seen(), failedBecause(c.reason));
        EXPECT_FALSE(fs::exists(f.directory / "systemctl.log"));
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

TEST_F(InstallationTest, CheckButtonStartsTheServiceOnceMoreAfterTheFlow) {
    f.execute("update tblapplication set installstatus=1;");
    writeFixtureFile(unit(), "[Unit]\n");
    testing::internal::CaptureStdout();
    f.controller->debug();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Create Service\n");
    EXPECT_EQ(systemctlCalls(), "start tarq.service\n");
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
