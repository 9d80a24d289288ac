// camwarden's view of camera activity against the real tarqd with its real kernel guard on a
// cgroup of the test's own: a process that holds the fixture camera lights the tray's in-use
// state and is named in its tooltip until it closes the camera, a camera kept on is told once
// and a brief open never, and the History tab lists what happened as it happens.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QTabWidget>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "controller_fixture.h"
#include "event_loop_wait.h"
#include "guard_test_support.h"
#include "main_window_layout.h"
#include "modal_answerer.h"
#include "tarq_daemon.h"

namespace fs = std::filesystem;

namespace {

using Answer = ModalAnswerer;

class LiveActivityTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cgroup.made()) {
            GTEST_SKIP() << "no test cgroup: needs root and a cgroup v2 hierarchy";
        }
        node = cameras.add("video0", {1, 7});
        cameras.setList("video0", "UpperFilters", multiString({"tarq"}));
        const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            GTEST_SKIP() << "no device node to open: " << std::strerror(errno);
        }
        ::close(fd);
        if (!daemon.start()) {
            if (daemon.exitCode() == kExitGuardUnavailable) {
                GTEST_SKIP() << "the kernel refuses the guard:\n" << daemon.log();
            }
            FAIL() << "tarqd did not start (" << daemon.exitCode() << "):\n" << daemon.log();
        }
        f.onController([](CAccessController& access) { access.openStore(); });
        f.execute("update tblapplication set installstatus=1;");
        f.onController([](CAccessController& access) { access.watchDriver(); });
    }

    fs::path program(const char* name) const { return f.directory / "bin" / name; }
    void allowByList(const char* name) {
        const QString path = QString::fromStdString(program(name).string());
        f.onController([&](CAccessController& access) { access.addToWhiteList(path, 0, 0); });
    }
    // The probe's first open is refused and listed; its program's list lets the next one in.
    void letIn(Probe& probe) {
        EXPECT_EQ(probe.ask("open " + node.string()), "EPERM");
        ASSERT_TRUE(runUntil([&] { return probe.ask("open " + node.string()) == "ok"; }))
            << daemon.log();
        f.settle();
    }
    std::string hold() const { return "hold " + node.string(); }
    bool inUse() const { return f.window->trayShowsCameraInUse(); }
    QString tooltip() const { return f.window->trayStatus(); }
    void showHistoryTab() {
        f.window->show();
        f.window->findChild<QTabWidget*>("tabWidget")
            ->setCurrentIndex(MainWindowLayout::kHistoryTab);
    }
    // The History tab's row (program, what happened) of the first event that matches, from the
    // newest; -1 when none does.
    int historyRow(const fs::path& programPath, const QString& what) const {
        const std::vector<QStringList> rows = f.window->historyRows();
        for (std::size_t i = 1; i < rows.size(); ++i) {
            if (rows[i][1] == QString::fromStdString(programPath.string()) &&
                rows[i][2].startsWith(what)) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    // As in the program: the controller on a thread of its own.
    ControllerFixture f{kTransferTimeout, ControllerFixture::Wiring::ownThread};
    TestCgroup cgroup;
    FixtureCameras cameras{f.directory / "fixture"};
    fs::path node;
    TarqdProcess daemon{
        f.devicePath(),
        {"--sys-root", cameras.sysRoot().string(), "--filter-lists", cameras.listRoot().string(),
         "--cgroup", cgroup.path().string(), "--dev", (f.directory / "fixture" / "dev").string()},
        f.directory / "tarqd.log"};
};

TEST_F(LiveActivityTest, HeldCameraLightsTheTrayAndNamesItsProgramUntilItIsClosed) {
    allowByList("holder");
    Probe holder(cgroup, {.program = program("holder")});
    letIn(holder);
    // The opens that let it in were over at once.
    ASSERT_TRUE(runUntil([&] { return !inUse(); }));

    ASSERT_EQ(holder.ask(hold()), "ok");
    const QString named = "holder uses " + QString::fromStdString(node.string());
    EXPECT_TRUE(runUntil([&] { return inUse() && tooltip().contains(named); }))
        << tooltip().toStdString() << "\n"
        << daemon.log();
    // The status line stays first.
    EXPECT_EQ(tooltip(), "camwarden: You are protected\n" + named);

    ASSERT_EQ(holder.ask("release"), "ok");
    EXPECT_TRUE(runUntil([&] { return !inUse(); })) << daemon.log();
    EXPECT_EQ(tooltip(), "camwarden: You are protected");
}

TEST_F(LiveActivityTest, CameraKeptOnIsToldOnceAndABriefUseNever) {
    allowByList("meeting");
    Probe meeting(cgroup, {.program = program("meeting")});
    letIn(meeting);
    // The allowed program's own balloon has been shown by now.
    const int before = f.window->trayMessagesShown();

    ASSERT_EQ(meeting.ask(hold()), "ok");
    runFor(std::chrono::milliseconds(200));
    ASSERT_EQ(meeting.ask("release"), "ok");
    ASSERT_TRUE(runUntil([&] { return !inUse(); }));
    runFor(std::chrono::milliseconds(1500));
    EXPECT_EQ(f.window->trayMessagesShown(), before)
        << f.window->lastTrayMessage().text.toStdString();

    ASSERT_EQ(meeting.ask(hold()), "ok");
    ASSERT_TRUE(runUntil([&] { return f.window->trayMessagesShown() > before; })) << daemon.log();
    EXPECT_EQ(f.window->lastTrayMessage().title, "Camera on");
    EXPECT_EQ(f.window->lastTrayMessage().text,
              "meeting uses the camera " + QString::fromStdString(node.string()) + ".");
    // Not again while it goes on, nor when it ends.
    runFor(std::chrono::milliseconds(1500));
    ASSERT_EQ(meeting.ask("release"), "ok");
    ASSERT_TRUE(runUntil([&] { return !inUse(); }));
    runFor(std::chrono::milliseconds(500));
    EXPECT_EQ(f.window->trayMessagesShown(), before + 1);
}

// No indicator stuck on: after a flood of opens and closes the tray shows no camera in use.
TEST_F(LiveActivityTest, ThousandOpenCyclesOfSeveralProcessesLeaveNoCameraInUse) {
    allowByList("cycler");
    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < 4; ++i) {
        probes.push_back(
            std::make_unique<Probe>(cgroup, ProbeOptions{.program = program("cycler")}));
        letIn(*probes.back());
    }
    ASSERT_EQ(probes[0]->ask(hold()), "ok");
    ASSERT_TRUE(runUntil([&] { return inUse(); })) << daemon.log();
    ASSERT_EQ(probes[0]->ask("release"), "ok");

    std::vector<std::string> answers(probes.size());
    std::atomic<std::size_t> finished = 0;
    std::vector<std::thread> cycling;
    for (std::size_t i = 0; i < probes.size(); ++i) {
        cycling.emplace_back([&, i] {
            answers[i] = probes[i]->ask("cycle 250 " + node.string());
            ++finished;
        });
    }
    // The window keeps turning meanwhile, as it would.
    runUntil([&] { return finished == probes.size(); }, std::chrono::seconds(60));
    for (std::thread& thread : cycling) {
        thread.join();
    }
    EXPECT_EQ(answers, std::vector<std::string>(probes.size(), "ok"));
    EXPECT_TRUE(runUntil([&] { return !inUse() && tooltip() == "camwarden: You are protected"; }))
        << tooltip().toStdString() << "\n"
        << daemon.log();
}

TEST_F(LiveActivityTest, HistoryTabListsRequestsVerdictsAndUsesAsTheyHappen) {
    showHistoryTab();
    allowByList("listed");
    Probe listed(cgroup, {.program = program("listed")});
    letIn(listed);

    Probe asked(cgroup, {.program = program("asked")});
    {
        ModalAnswerer answerer({Answer::press("ACCEPT"), Answer::press("OK")});
        EXPECT_EQ(asked.ask(hold()), "EPERM");
        ASSERT_TRUE(runUntil([&] { return answerer.finished(); })) << daemon.log();
    }
    ASSERT_TRUE(runUntil([&] { return asked.ask(hold()) == "ok"; })) << daemon.log();
    EXPECT_TRUE(runUntil([&] { return historyRow(program("asked"), "using the camera now") > 0; }))
        << daemon.log();
    ASSERT_EQ(asked.ask("release"), "ok");

    // Newest first: the use, its verdict by the user's answer, its request; the other
    // program's verdicts by the list.
    EXPECT_TRUE(runUntil([&] { return historyRow(program("asked"), "used the camera for") > 0; }))
        << daemon.log();
    const int used = historyRow(program("asked"), "used the camera for");
    const int allowed = historyRow(program("asked"), "allowed (by your answer)");
    const int requested = historyRow(program("asked"), "asked for the camera");
    EXPECT_GT(allowed, used);
    EXPECT_GT(requested, allowed);
    // Every walk over the list gives the listed program's process its verdict again.
    EXPECT_GT(historyRow(program("listed"), "allowed (by list)"), 0);
    const std::vector<QStringList> rows = f.window->historyRows();
    ASSERT_GT(used, 0);
    EXPECT_EQ(rows[used][3], QString::fromStdString(node.string()));
    // Root sees whose processes they were.
    EXPECT_EQ(rows[0].back(), "User");
    EXPECT_EQ(rows[used].back(), "root");
}

// tarqd keeps the history in its file: after a restart of tarqd, and one of camwarden, the tab
// lists what happened before it beside what happened since.
TEST_F(LiveActivityTest, HistoryTabListsWhatHappenedBeforeARestartOfTarqdAndOfCamwarden) {
    showHistoryTab();
    allowByList("before");
    Probe before(cgroup, {.program = program("before")});
    letIn(before);
    ASSERT_TRUE(runUntil([&] { return historyRow(program("before"), "allowed (by list)") > 0; }))
        << daemon.log();

    daemon.stop(SIGTERM);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    allowByList("after");
    Probe after(cgroup, {.program = program("after")});
    letIn(after);
    EXPECT_TRUE(runUntil([&] {
        return historyRow(program("after"), "allowed (by list)") > 0 &&
               historyRow(program("before"), "allowed (by list)") >
                   historyRow(program("after"), "allowed (by list)");
    })) << daemon.log();

    f.restart();
    f.onController([](CAccessController& access) {
        access.openStore();
        access.watchDriver();
    });
    showHistoryTab();
    EXPECT_TRUE(runUntil([&] {
        return historyRow(program("after"), "allowed (by list)") > 0 &&
               historyRow(program("before"), "allowed (by list)") >
                   historyRow(program("after"), "allowed (by list)");
    })) << daemon.log();
}

// The descriptor a holder leaves to the child it forked keeps the camera in use after the
// holder is gone; the child killed with SIGKILL ends it.
TEST_F(LiveActivityTest, CameraStaysInUseByTheChildAHolderLeftItToUntilTheChildIsKilled) {
    showHistoryTab();
    fs::create_directories(program("holder").parent_path());
    fs::copy_file(HOLDER_PROBE_PATH, program("holder"));
    allowByList("holder");
    Probe holder(cgroup, {.program = program("holder")});
    EXPECT_EQ(holder.ask(hold()), "EPERM");
    ASSERT_TRUE(runUntil([&] { return holder.ask(hold()) == "ok"; })) << daemon.log();
    ASSERT_TRUE(runUntil([&] { return inUse(); })) << daemon.log();

    const pid_t child = std::stoi(holder.ask("fork keep"));
    holder.end();
    // The holder's use has ended when the history says so; the child's goes on.
    ASSERT_TRUE(runUntil([&] { return historyRow(program("holder"), "used the camera for") > 0; }))
        << daemon.log();
    EXPECT_TRUE(inUse());
    EXPECT_TRUE(tooltip().endsWith("holder uses " + QString::fromStdString(node.string())))
        << tooltip().toStdString();

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    EXPECT_TRUE(runUntil([&] { return !inUse(); })) << daemon.log();
    EXPECT_EQ(tooltip(), "camwarden: You are protected");
}

}  // namespace
