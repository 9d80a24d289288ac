// camwarden against the real tarqd with its real kernel guard on a cgroup of the test's own:
// processes that open a fixture camera node reach the user without any click, decided one
// question at a time, and the status area follows the driver.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>

#include "controller_fixture.h"
#include "event_loop_wait.h"
#include "filter_exchange.h"
#include "guard_test_support.h"
#include "modal_answerer.h"
#include "tarq_daemon.h"

namespace fs = std::filesystem;

namespace {

using Answer = ModalAnswerer;

class LiveRequestsTest : public ::testing::Test {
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
        startDaemon();
        f.onController([](CAccessController& access) { access.openStore(); });
        f.execute("update tblapplication set installstatus=1;");
        f.onController([](CAccessController& access) { access.watchDriver(); });
    }

    void startDaemon() {
        if (daemon.start()) {
            return;
        }
        if (daemon.exitCode() == kExitGuardUnavailable) {
            GTEST_SKIP() << "the kernel refuses the guard:\n" << daemon.log();
        }
        FAIL() << "tarqd did not start (" << daemon.exitCode() << "):\n" << daemon.log();
    }

    bool hearsDriverEvents() {
        bool hears = false;
        f.onController([&](CAccessController& access) { hears = access.hearsDriverEvents(); });
        return hears;
    }
    std::string openCamera(Probe& probe) { return probe.ask("open " + node.string()); }
    QString statusLine() const { return f.window->findChild<QLabel*>("label_4")->text(); }
    fs::path program(const char* name) const { return f.directory / "bin" / name; }

    // As in the program: the controller on a thread of its own.
    ControllerFixture f{kTransferTimeout, ControllerFixture::Wiring::ownThread};
    TestCgroup cgroup;
    FixtureCameras cameras{f.directory / "fixture"};
    fs::path node;
    TarqdProcess daemon{f.devicePath(),
                        {"--sys-root", cameras.sysRoot().string(), "--filter-lists",
                         cameras.listRoot().string(), "--cgroup", cgroup.path().string()},
                        f.directory / "tarqd.log"};
};

TEST_F(LiveRequestsTest, RefusedOpenLeadsToThePromptWithoutAClick) {
    // tarqd tells of the request: nothing is asked on a timer meanwhile.
    ASSERT_TRUE(runUntil([&] { return hearsDriverEvents(); })) << daemon.log();
    Probe probe(cgroup, {.program = program("camapp")});
    ModalAnswerer answerer({Answer::press("ACCEPT"), Answer::press("OK")});
    EXPECT_EQ(openCamera(probe), "EPERM");

    ASSERT_TRUE(runUntil([&] { return answerer.finished(); })) << daemon.log();
    f.settle();
    ASSERT_EQ(answerer.seen().size(), 2);
    EXPECT_TRUE(answerer.seen()[1].contains("start its camera again"))
        << answerer.seen()[1].toStdString();
    EXPECT_EQ(openCamera(probe), "ok");
    EXPECT_EQ(
        f.rows("select status from tblprocess where path='" + program("camapp").string() + "'"),
        std::vector<std::string>{"1"});
}

TEST_F(LiveRequestsTest, SecondProcessOfTheProgramAskedAboutGetsTheSameAnswer) {
    Probe first(cgroup, {.program = program("meeting")});
    std::unique_ptr<Probe> second;
    std::unique_ptr<ModalAnswerer> answerer;
    // While the prompt is open: the second process asks, the watch sees it, then the user
    // answers.
    QTimer script;
    int step = 0;
    auto openedAt = std::chrono::steady_clock::now();
    QObject::connect(&script, &QTimer::timeout, [&] {
        if (step == 0 && QApplication::activeModalWidget() != nullptr) {
            second = std::make_unique<Probe>(cgroup, ProbeOptions{.program = program("meeting")});
            EXPECT_EQ(openCamera(*second), "EPERM");
            openedAt = std::chrono::steady_clock::now();
            step = 1;
        } else if (step == 1 &&
                   std::chrono::steady_clock::now() - openedAt > std::chrono::milliseconds(800)) {
            answerer = std::make_unique<ModalAnswerer>(std::initializer_list<ModalAnswerer::Answer>{
                Answer::press("ACCEPT"), Answer::press("OK")});
            step = 2;
        }
    });
    script.start(10);
    EXPECT_EQ(openCamera(first), "EPERM");
    ASSERT_TRUE(runUntil([&] { return answerer && answerer->finished(); })) << daemon.log();
    script.stop();

    // Anything asked after this is a second prompt, which must not come.
    ModalAnswerer unexpected({Answer::close(), Answer::close()});
    EXPECT_TRUE(runUntil([&] { return openCamera(*second) == "ok"; })) << daemon.log();
    EXPECT_EQ(openCamera(first), "ok");
    runFor(std::chrono::milliseconds(600));
    EXPECT_TRUE(unexpected.seen().isEmpty()) << unexpected.seen().join(", ").toStdString();
}

// What the open prompt says, all its labels together.
QString promptText() {
    QStringList texts;
    if (QWidget* prompt = QApplication::activeModalWidget()) {
        for (const QLabel* label : prompt->findChildren<QLabel*>()) {
            texts << label->text();
        }
    }
    return texts.join(" ");
}

// The user's answer is for the program the prompt named: a process that executes another
// program while the prompt is open gets nothing from it, and is asked about as what it is now.
TEST_F(LiveRequestsTest, AnswerAboutAProgramDoesNotReachTheProgramItsProcessExecutedMeanwhile) {
    Probe probe(cgroup, {.program = program("program-a")});
    fs::copy_file(program("program-a"), program("program-b"));
    QStringList prompts;
    std::unique_ptr<ModalAnswerer> answerer;
    // 0: waits for the prompt about A; 1: A answered, waits for its boxes to go; 2: waits for
    // the prompt about B; 3: B answered.
    int phase = 0;
    QTimer script;
    QObject::connect(&script, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (phase == 0 && modal != nullptr) {
            prompts << promptText();
            EXPECT_EQ(probe.ask("exec " + program("program-b").string()), "ok");
            answerer = std::make_unique<ModalAnswerer>(std::initializer_list<ModalAnswerer::Answer>{
                Answer::press("ACCEPT"), Answer::press("OK")});
            phase = 1;
        } else if (phase == 1 && answerer->finished() && modal == nullptr) {
            answerer.reset();  // a finished answerer would dismiss the next prompt itself
            phase = 2;
        } else if (phase == 2 && modal != nullptr) {
            prompts << promptText();
            answerer = std::make_unique<ModalAnswerer>(std::initializer_list<ModalAnswerer::Answer>{
                Answer::press("BLOCK"), Answer::press("No")});
            phase = 3;
        }
    });
    script.start(10);
    EXPECT_EQ(openCamera(probe), "EPERM");
    ASSERT_TRUE(runUntil([&] { return phase == 2; })) << daemon.log();
    // The process runs B now: the answer about A gave it nothing, and it is asked about as B.
    EXPECT_EQ(openCamera(probe), "EPERM");
    ASSERT_TRUE(runUntil([&] { return phase == 3 && answerer->finished(); })) << daemon.log();
    script.stop();
    f.settle();
    EXPECT_TRUE(prompts[0].contains("program-a")) << prompts[0].toStdString();
    EXPECT_TRUE(prompts[1].contains("program-b")) << prompts[1].toStdString();
    EXPECT_EQ(openCamera(probe), "EPERM");
}

TEST_F(LiveRequestsTest, ListedProgramIsDecidedWithoutPromptOrClick) {
    f.onController([&](CAccessController& access) {
        access.addToWhiteList(QString::fromStdString(program("listed").string()), 0, 0);
        access.addToBlackList(QString::fromStdString(program("barred").string()), 0, 0);
    });
    Probe listed(cgroup, {.program = program("listed")});
    Probe barred(cgroup, {.program = program("barred")});
    ModalAnswerer none({});

    EXPECT_EQ(openCamera(listed), "EPERM");
    EXPECT_EQ(openCamera(barred), "EPERM");
    EXPECT_TRUE(runUntil([&] { return openCamera(listed) == "ok"; })) << daemon.log();
    runFor(std::chrono::milliseconds(600));
    EXPECT_EQ(openCamera(barred), "EPERM");
    EXPECT_TRUE(none.seen().isEmpty());
    EXPECT_EQ(f.window->trayMessagesShown(), 1);
}

TEST_F(LiveRequestsTest, StatusAreaFollowsTheDriverWithoutAClick) {
    ASSERT_TRUE(runUntil([&] { return statusLine() == "You are protected"; })) << daemon.log();
    EXPECT_EQ(f.window->trayStatus(), "camwarden: You are protected");

    // A camera that stops being guarded, and one that is guarded again, without a click.
    cameras.setList("video0", "UpperFilters", multiString({"kstream"}));
    EXPECT_TRUE(runUntil([&] { return statusLine() == "No webcam is guarded yet."; }))
        << daemon.log();
    // A camera plugged in whose driver's class list names tarq: guarded as it appears.
    cameras.setDriverList("uvcvideo", "UpperFilters", multiString({"tarq"}));
    cameras.add("video2", {1, 8}, "uvcvideo");
    EXPECT_TRUE(runUntil([&] { return statusLine() == "You are protected"; })) << daemon.log();

    daemon.stop(SIGTERM);
    EXPECT_TRUE(runUntil([&] { return statusLine() == "Webcam is currently NOT protected."; }));
    EXPECT_EQ(f.window->trayStatus(),
              "camwarden: Webcam is currently NOT protected. (the driver does not answer)");

    startDaemon();
    EXPECT_TRUE(runUntil([&] { return statusLine() == "You are protected"; }));
}

TEST_F(LiveRequestsTest, StatusFollowsTheDriverWhileAPromptWaitsForTheUser) {
    ASSERT_TRUE(runUntil([&] { return statusLine() == "You are protected"; })) << daemon.log();
    Probe probe(cgroup, {.program = program("waiting")});
    // 0: waits for the prompt; 1: tarqd stopped, waits for the status line; 2: answered.
    int step = 0;
    bool promptStillOpen = false;
    std::unique_ptr<ModalAnswerer> answerer;
    QTimer script;
    QObject::connect(&script, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (step == 0 && modal != nullptr) {
            daemon.stop(SIGTERM);
            step = 1;
        } else if (step == 1 && statusLine() == "Webcam is currently NOT protected.") {
            promptStillOpen = modal != nullptr;
            answerer = std::make_unique<ModalAnswerer>(std::initializer_list<ModalAnswerer::Answer>{
                Answer::press("BLOCK"), Answer::press("No")});
            step = 2;
        }
    });
    script.start(10);
    EXPECT_EQ(openCamera(probe), "EPERM");
    ASSERT_TRUE(runUntil([&] { return step == 2 && answerer->finished(); })) << daemon.log();
    EXPECT_TRUE(promptStillOpen);
}

TEST_F(LiveRequestsTest, ProgramTakenOffTheAllowedListIsRefusedAndAskedAboutAtItsNextOpen) {
    const QString path = QString::fromStdString(program("taken-back").string());
    f.onController([&](CAccessController& access) { access.addToWhiteList(path, 0, 0); });
    Probe probe(cgroup, {.program = program("taken-back")});
    EXPECT_EQ(openCamera(probe), "EPERM");
    ASSERT_TRUE(runUntil([&] { return openCamera(probe) == "ok"; })) << daemon.log();

    {
        ModalAnswerer none({});
        f.onController([&](CAccessController& access) { access.removeFromWhiteList(path); });
        EXPECT_EQ(openCamera(probe), "EPERM");
        EXPECT_TRUE(none.seen().isEmpty());
    }
    // Its next request, not a click, brings the question.
    ModalAnswerer answerer({Answer::press("BLOCK"), Answer::press("No")});
    EXPECT_EQ(openCamera(probe), "EPERM");
    EXPECT_TRUE(runUntil([&] { return answerer.finished(); })) << daemon.log();
    f.settle();
    EXPECT_EQ(f.rows("select status from tblprocess where path='" + path.toStdString() + "'"),
              std::vector<std::string>{"0"});
    EXPECT_FALSE(probe.hasEnded());
}

}  // namespace
