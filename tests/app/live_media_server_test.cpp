// camwarden against a real PipeWire session (pipewire and WirePlumber, headless, as an
// unprivileged user) with a stand-in camera: each client that wants the camera through the
// media server is decided by its real program, with the window offscreen and the controller on
// its own thread, as in the program.

#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QLabel>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "controller_fixture.h"
#include "event_loop_wait.h"
#include "frame_counter.h"
#include "headless_pipewire.h"
#include "modal_answerer.h"
#include "pipewire_objects.h"
#include "protocol_server_fixture.h"

namespace {

using Answer = ModalAnswerer;
using namespace std::chrono_literals;

// The server the session runs: the system's (0.3.65 on bookworm, which links before anyone
// can stop it) or 1.4 from backports (which lets the guard hold a client by its permissions).
enum class Server { system, backports };

std::string serverName(const ::testing::TestParamInfo<Server>& info) {
    return info.param == Server::system ? "SystemPipeWire" : "PipeWire14FromBackports";
}

// How GoogleTest shows the parameter.
void PrintTo(Server server, std::ostream* out) {
    *out << (server == Server::system ? "the system's PipeWire" : "PipeWire 1.4 from backports");
}

class LiveMediaServerTest : public ::testing::TestWithParam<Server> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the test's PipeWire session runs as another user: needs root";
        }
        HeadlessPipeWire::Options options;
        if (GetParam() == Server::backports) {
            const HeadlessPipeWire::Backports& backports = HeadlessPipeWire::backports();
            if (!backports.error.empty()) {
                GTEST_SKIP() << backports.error;
            }
            options.prefix = backports.prefix;
        }
        session.emplace(options);
        ASSERT_TRUE(session->ready()) << session->log();
        f = std::make_unique<ControllerFixture>(
            kTransferTimeout, ControllerFixture::Wiring::ownThread, session->socketPath().string());
        driver = std::make_unique<ProtocolServerFixture>(f->devicePath());
        driver->start();
        f->onController([](CAccessController& access) {
            access.openStore();
            access.watchDriver();
        });
        f->execute("update tblapplication set installstatus=1;");
        ASSERT_TRUE(runUntil([&] { return guarding(); }, 20s)) << session->log();
    }

    void TearDown() override {
        // The controller goes first: it must not see the session end.
        f.reset();
        driver.reset();
    }

    MediaServerState mediaServer() {
        MediaServerState state;
        f->onController([&](CAccessController& access) { state = access.mediaServerState(); });
        return state;
    }
    bool guarding() { return mediaServer().guarding; }

    // The session manager, once the guard knows it, asks tarqd for a camera and is allowed
    // without a question.
    void allowSessionManagerThroughTheList(pid_t manager) {
        ASSERT_TRUE(runUntil([&] { return mediaServer().sessionManagerProcess == manager; }))
            << session->log();
        driver->addEntry(manager, 1, mediaServer().sessionManagerProgram);
        f->onController([](CAccessController& access) { access.pollDriver(); });
        ASSERT_EQ(driver->verdictOf(manager), Verdict::Allow);
    }

    // The program path camwarden knows the consumer by.
    static QString programOf(const FrameCounter& consumer) {
        return QString::fromStdString(consumer.executable().string());
    }

    enum class List { allowed, blocked };
    void addToList(List list, const QString& path) {
        f->onController([&](CAccessController& access) {
            if (list == List::allowed) {
                access.addToWhiteList(path, 0, 0);
            } else {
                access.addToBlackList(path, 0, 0);
            }
        });
    }
    bool onList(List list, const QString& path) {
        bool listed = false;
        f->onController([&](CAccessController& access) {
            listed =
                list == List::allowed ? access.isInWhiteList(path) : access.isInBlackList(path);
        });
        return listed;
    }

    // Nothing is asked, and no frame arrives, for a while: the guard had every chance to fail.
    static void quietFor(std::chrono::milliseconds time) { runFor(time); }

    // The consumer gets no stream: no frame at all where the server links only what a client
    // may see. An older server links first and the guard cuts the link as it appears, a race
    // it wins before the first frame but for a loaded machine's rare frame or two; then none.
    void expectNoStream(const FrameCounter& consumer) {
        quietFor(2s);
        const long frames = consumer.frames();
        quietFor(1s);
        EXPECT_EQ(consumer.frames(), frames) << "still streaming\n" << consumer.log();
        if (mediaServer().bestEffort) {
            EXPECT_LE(frames, 2) << consumer.log();
        } else {
            EXPECT_EQ(frames, 0) << consumer.log();
        }
    }

    // Waits, the window's events turning meanwhile (the controller shows what it decided
    // there), until the consumer got a few frames.
    static bool framesCome(const FrameCounter& consumer) {
        return runUntil([&] { return consumer.frames() >= 5; }, 20s);
    }

    // The open modal window's title and texts; empty when none is open.
    static std::string openModal() {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr) {
            return {};
        }
        QString text = modal->windowTitle();
        for (const QLabel* label : modal->findChildren<QLabel*>()) {
            text += " | " + label->text();
        }
        return text.toStdString();
    }

    // The question the prompt put last about the program (the prompt is kept for the next
    // one); empty when it asked about no such program.
    static QString questionAbout(const QString& program) {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* asked = widget->findChild<QLabel*>("label_2");
            if (widget->objectName() == "Dialog" && asked != nullptr && asked->text() == program) {
                return widget->findChild<QLabel*>("label")->text();
            }
        }
        return {};
    }

    // A folder for copies of the consumer, which the session's user may enter.
    std::filesystem::path programFolder(const char* name) {
        const std::filesystem::path folder = programs.path() / name;
        std::filesystem::create_directories(folder);
        for (const auto& each : {programs.path(), folder}) {
            std::filesystem::permissions(each, std::filesystem::perms(0755));
        }
        return folder / "meeting";
    }

    std::optional<HeadlessPipeWire> session;
    TemporaryDirectory programs;
    // The driver's list, where the server and its session manager ask for the cameras.
    std::unique_ptr<ProtocolServerFixture> driver;
    std::unique_ptr<ControllerFixture> f;
};

TEST_P(LiveMediaServerTest, AnUnknownConsumerIsAskedAboutOnceAndBlockKeepsItWithoutFrames) {
    ModalAnswerer answerer({Answer::press("BLOCK"), Answer::press("No")});
    FrameCounter consumer(*session);
    ASSERT_TRUE(runUntil([&] { return answerer.finished(); }, 20s)) << consumer.log();
    ASSERT_FALSE(answerer.seen().isEmpty());
    expectNoStream(consumer);
    EXPECT_EQ(openModal(), "") << "asked a second time";
    EXPECT_TRUE(onList(List::blocked, programOf(consumer)));
}

TEST_P(LiveMediaServerTest, AcceptStartsTheWaitingConsumerWithoutARestart) {
    ModalAnswerer answerer({Answer::press("ACCEPT"), Answer::press("OK")});
    FrameCounter consumer(*session);
    ASSERT_TRUE(runUntil([&] { return answerer.finished(); }, 20s)) << consumer.log();
    EXPECT_TRUE(questionAbout(programOf(consumer)).contains("through the media server"))
        << questionAbout(programOf(consumer)).toStdString();
    ASSERT_EQ(answerer.seen().size(), 2);
    EXPECT_TRUE(answerer.seen()[1].contains("gets the camera now"))
        << answerer.seen()[1].toStdString();
    ASSERT_TRUE(framesCome(consumer)) << consumer.log() << session->log();
    EXPECT_TRUE(consumer.isRunning());
    EXPECT_TRUE(onList(List::allowed, programOf(consumer)));
}

TEST_P(LiveMediaServerTest, ListedProgramsAreDecidedAtOnce) {
    struct Case {
        const char* name;
        List list;
        bool streams;
    };
    for (const Case c :
         {Case{"allowed", List::allowed, true}, Case{"blocked", List::blocked, false}}) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path copy = programFolder(c.name);
        // Listed before it asks: decided as it asks.
        addToList(c.list, QString::fromStdString(copy.string()));
        FrameCounter consumer(*session,
                              {.user = {}, .target = {}, .properties = {}, .copyPath = copy});
        if (c.streams) {
            EXPECT_TRUE(framesCome(consumer)) << consumer.log();
        } else {
            expectNoStream(consumer);
        }
        EXPECT_EQ(openModal(), "");
        // videotestsrc of 0.3.65 needs its consumers more than a second apart.
        runFor(1500ms);
    }
}

TEST_P(LiveMediaServerTest, AClientIsDecidedByItsRealProgramNotByWhatItClaims) {
    // A program on the allowed list, whose name and app ID the consumer borrows.
    addToList(List::allowed, "/usr/bin/firefox");
    addToList(List::allowed, "flatpak:org.mozilla.firefox");
    ModalAnswerer answerer({Answer::press("BLOCK"), Answer::press("No")});
    FrameCounter consumer(
        *session, {.user = {},
                   .target = {},
                   .properties = {"application.process.binary=firefox", "application.process.id=1",
                                  "pipewire.access.portal.app_id=org.mozilla.firefox",
                                  "pipewire.access=flatpak"},
                   .copyPath = {}});
    ASSERT_TRUE(runUntil([&] { return answerer.finished(); }, 20s)) << consumer.log();
    // Asked about by its own program's path.
    EXPECT_FALSE(questionAbout(programOf(consumer)).isEmpty());
    expectNoStream(consumer);
}

TEST_P(LiveMediaServerTest, TheShutOffStopsARunningStreamAndRefusesNewOnes) {
    const std::filesystem::path copy = programFolder("allowed");
    addToList(List::allowed, QString::fromStdString(copy.string()));
    FrameCounter consumer(*session, {.user = {}, .target = {}, .properties = {}, .copyPath = copy});
    ASSERT_TRUE(framesCome(consumer)) << consumer.log();
    f->onController([](CAccessController& access) { access.shutAll(); });
    // Frames in flight may still come; then none.
    runFor(500ms);
    const long atShutOff = consumer.frames();
    quietFor(2s);
    EXPECT_EQ(consumer.frames(), atShutOff);
    runFor(1500ms);
    const std::filesystem::path secondCopy = programFolder("allowed2");
    addToList(List::allowed, QString::fromStdString(secondCopy.string()));
    FrameCounter second(*session,
                        {.user = {}, .target = {}, .properties = {}, .copyPath = secondCopy});
    expectNoStream(second);
    EXPECT_EQ(openModal(), "");
}

TEST_P(LiveMediaServerTest, TheServerAndItsSessionManagerMayOpenTheCamerasOnlyWhileTheGuardGuards) {
    const pid_t server = session->serverPid();
    const pid_t manager = session->sessionManagerPid();
    EXPECT_EQ(mediaServer().serverProcess, server);
    ASSERT_TRUE(runUntil([&] { return mediaServer().sessionManagerProcess == manager; }))
        << session->log();
    const MediaServerState state = mediaServer();
    // PipeWire 0.3.65 links a client before anyone can stop it: the tooltip says so. 1.4
    // lets the guard hold it first.
    if (GetParam() == Server::backports) {
        EXPECT_FALSE(state.bestEffort);
    }
    if (state.bestEffort) {
        EXPECT_TRUE(f->window->trayStatus().contains("best-effort"));
    }
    // Both asked tarqd for a camera: allowed without a question, as is nobody else.
    driver->addEntry(server, 1, state.serverProgram);
    driver->addEntry(manager, 1, state.sessionManagerProgram);
    f->onController([](CAccessController& access) { access.pollDriver(); });
    EXPECT_EQ(driver->verdictOf(server), Verdict::Allow);
    EXPECT_EQ(driver->verdictOf(manager), Verdict::Allow);
    EXPECT_EQ(openModal(), "");
    // The server goes: the verdicts are taken back, so that the next opens are refused.
    ::kill(server, SIGKILL);
    ASSERT_TRUE(runUntil([&] { return driver->verdictOf(manager) == Verdict::Pause; }, 20s));
    EXPECT_FALSE(guarding());
}

TEST_P(LiveMediaServerTest, EndingCamwardenTakesTheMediaServersVerdictsBack) {
    const pid_t manager = session->sessionManagerPid();
    ASSERT_NO_FATAL_FAILURE(allowSessionManagerThroughTheList(manager));
    // Nobody decides about the server's clients once camwarden is gone.
    f.reset();
    EXPECT_EQ(driver->verdictOf(manager), Verdict::Pause);
}

TEST_P(LiveMediaServerTest, AGuardThatAnotherClientBlindsStopsGuarding) {
    const pid_t manager = session->sessionManagerPid();
    ASSERT_NO_FATAL_FAILURE(allowSessionManagerThroughTheList(manager));
    // Another client hides the camera from the guard's connection.
    const auto objects = listPipeWireObjects(session->socketPath());
    ASSERT_TRUE(objects);
    const PipeWireObject* guard =
        findPipeWireObject(*objects, "Client", "application.name", "camwarden");
    const PipeWireObject* camera =
        findPipeWireObject(*objects, "Node", "node.name", HeadlessPipeWire::cameraNodeName);
    ASSERT_TRUE(guard != nullptr && camera != nullptr);
    const std::string hide = "pw-cli -r " + session->socketPath().string() + " permissions " +
                             std::to_string(guard->id) + " " + std::to_string(camera->id) +
                             " 0 >/dev/null 2>&1";
    ASSERT_EQ(std::system(hide.c_str()), 0);
    EXPECT_TRUE(runUntil([&] { return !guarding(); }));
    EXPECT_TRUE(runUntil([&] { return driver->verdictOf(manager) == Verdict::Pause; }));
}

INSTANTIATE_TEST_SUITE_P(Servers, LiveMediaServerTest,
                         ::testing::Values(Server::system, Server::backports), serverName);

}  // namespace
