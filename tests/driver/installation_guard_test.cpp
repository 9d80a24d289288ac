// The first-run installation against the real tarqd: fixture UVC cameras with real device
// nodes, the installation's filter lists and class-wide rule read by tarqd as they are
// written, and probes whose opens the kernel guard decides. The service itself is the tarqd
// the test runs; the stand-in systemctl says it is installed, enabled and running.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "access_controller.h"
#include "device_filter_store_linux.h"
#include "filter_exchange.h"
#include "guard_test_support.h"
#include "modal_answerer.h"
#include "pelk.h"
#include "systemctl_stand_in.h"
#include "systemd_service_manager.h"
#include "tarq_daemon.h"
#include "temporary_directory.h"
#include "window_controls.h"

namespace fs = std::filesystem;

namespace {

class InstallationGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cgroup.made()) {
            GTEST_SKIP() << "no test cgroup: needs root and a cgroup v2 hierarchy";
        }
        fs::permissions(directory.path(), fs::perms(0755));
        // A laptop's camera: its capture node and the metadata node beside it.
        capture = cameras.add("video0", {1, 7}, "uvcvideo");
        cameras.add("video1", {1, 9}, "uvcvideo", "video0");
        if (!fs::is_character_file(capture)) {
            GTEST_SKIP() << "no device node could be made (not root, or mounted nodev)";
        }
        if (!daemon.start()) {
            if (daemon.exitCode() == kExitGuardUnavailable) {
                GTEST_SKIP() << "the kernel refuses the guard:\n" << daemon.log();
            }
            FAIL() << "tarqd did not start (" << daemon.exitCode() << "):\n" << daemon.log();
        }

        writeSystemctlStandIn(directory.path());
        for (const char* file : {"packaged/tarq.service", "enabled", "active"}) {
            fs::create_directories((directory / file).parent_path());
            std::ofstream(directory / file) << "";
        }
        fs::create_directories(directory / "systemd");
        fs::create_directories(directory / "systemd-running");
        window = std::make_unique<CPelk>("/nonexistent/trayicon.png", makeControlDevice(socket()));
        controller = std::make_unique<CAccessController>(
            window.get(),
            ControllerSystem{
                makeControlDevice(socket()), (directory / "data").string(),
                std::make_unique<SystemdServiceManager>(directory / "systemd",
                                                        (directory / "systemctl").string(),
                                                        directory / "systemd-running"),
                std::make_unique<SysfsDeviceFilterStore>(cameras.sysRoot(), cameras.listRoot())});
        connectWindowToController(*window, *controller);
        controller->openStore();
    }

    std::string socket() const { return (directory / "control").string(); }

    // Nodes and cameras, as tarqd counts them now.
    std::pair<std::uint32_t, std::uint32_t> guardedCount() {
        EXPECT_TRUE(exchangePacket(*client, buffer, CountGuardedDevices, 0, 0));
        return {buffer.packet.result, buffer.packet.requestCount};
    }

    TemporaryDirectory directory;
    TestCgroup cgroup;
    FixtureCameras cameras{directory / "fixture"};
    fs::path capture;
    TarqdProcess daemon{socket(),
                        {"--sys-root", cameras.sysRoot().string(), "--filter-lists",
                         cameras.listRoot().string(), "--cgroup", cgroup.path().string()},
                        directory / "tarqd.log"};
    std::unique_ptr<CPelk> window;
    std::unique_ptr<CAccessController> controller;
    std::unique_ptr<ControlDevice> client = makeControlDevice(socket());
    PacketBuffer buffer{};
};

TEST_F(InstallationGuardTest, FlowRegistersTheCamerasTarqdGuardsThemAndThoseThatComeLater) {
    Probe probe(cgroup);
    EXPECT_EQ(probe.ask("open " + capture.string()), "ok");  // nothing guarded yet
    EXPECT_EQ(guardedCount(), std::pair(0u, 0u));

    ModalAnswerer answerer({ModalAnswerer::press("OK")});
    controller->checkInstallation();
    EXPECT_EQ(answerer.seen(),
              QStringList{"Kernel Components succesfully installed. | 1 webcam is guarded now. "
                          "USB webcams plugged in later are guarded as they appear."})
        << daemon.log();
    EXPECT_EQ(probe.ask("open " + capture.string()), "EPERM");

    // A webcam plugged in afterwards: guarded from the moment it appears, no signal sent.
    const fs::path later = cameras.add("video2", {1, 8}, "uvcvideo");
    EXPECT_EQ(guardedCount(), std::pair(3u, 2u));
    EXPECT_EQ(probe.ask("open " + later.string()), "EPERM");
}

}  // namespace
