#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTableWidget>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "child_process.h"
#include "controller_fixture.h"
#include "modal_answerer.h"
#include "test_printers.h"

namespace {

using Verdicts = std::vector<std::pair<std::int32_t, Verdict>>;
using Answer = ModalAnswerer;

QString qtPath(const ChildProcess& child) {
    return QString::fromStdString(child.path().string());
}

std::string rowOf(const ChildProcess& child, int status, int procid, int messagecount) {
    return child.path().string() + "|" + std::to_string(status) + "|0|" + std::to_string(procid) +
           "|" + std::to_string(messagecount);
}

class AccessControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        f.controller->openStore();
        // The first-run installation is looked at in its own tests.
        f.execute("update tblapplication set installstatus=1;");
    }

    std::filesystem::path program(const std::string& name) const {
        return f.directory / "bin" / name;
    }

    ControllerFixture f;
    ProtocolServerFixture server{f.devicePath()};
};

TEST_F(AccessControlTest, UnknownProgramsArePromptedAndTheAnswersRemembered) {
    ChildProcess accepted(program("Cam Studio ü"));
    ChildProcess blocked(program("spy"));
    ChildProcess closed(program("snoop"));
    ChildProcess acceptedAgain(program("Cam Studio ü"));
    for (const auto* child : {&accepted, &blocked, &closed, &acceptedAgain}) {
        server.addEntry(child->pid());
    }

    ModalAnswerer answerer({Answer::press("ACCEPT"), Answer::press("OK"), Answer::press("BLOCK"),
                            Answer::press("No"), Answer::close()});
    f.controller->pollDriver();

    EXPECT_TRUE(answerer.finished());
    EXPECT_EQ(answerer.seen().count("Tarqpelk - Warning"), 3) << "no prompt for the second process";
    EXPECT_EQ(server.verdicts(), (Verdicts{{accepted.pid(), Verdict::Allow},
                                           {blocked.pid(), Verdict::Block},
                                           {closed.pid(), Verdict::Block},
                                           {acceptedAgain.pid(), Verdict::Allow}}));
    // The second process took the allowed program's row and its announcement.
    const auto path = [](const ChildProcess& c) { return "'" + c.path().string() + "'"; };
    EXPECT_EQ(f.rows("select * from tblprocess where path=" + path(accepted)),
              std::vector<std::string>{rowOf(accepted, 1, acceptedAgain.pid(), 1)});
    EXPECT_EQ(f.rows("select * from tblprocess where path=" + path(blocked)),
              std::vector<std::string>{rowOf(blocked, 0, blocked.pid(), 0)});
    EXPECT_EQ(f.rows("select * from tblprocess where path=" + path(closed)),
              std::vector<std::string>{rowOf(closed, 0, closed.pid(), 0)});
    EXPECT_TRUE(f.controller->isInWhiteList(qtPath(accepted)));
    EXPECT_TRUE(f.controller->isInBlackList(qtPath(closed)));
    EXPECT_EQ(f.window->trayMessagesShown(), 1);
}

TEST_F(AccessControlTest, ListedProgramsAreDecidedByTheirListsAndAnnouncedUntilReloaded) {
    ChildProcess allowed(program("allowed"));
    ChildProcess blocked(program("blocked"));
    ChildProcess both(program("both"));
    ChildProcess otherCase(program("Zoom"));
    f.controller->addToWhiteList(qtPath(allowed), 0, 0);
    f.controller->addToBlackList(qtPath(blocked), 0, 0);
    f.controller->addToBlackList(qtPath(both), 0, 0);
    f.controller->addToWhiteList(qtPath(both), 0, 0);
    // File names are case-sensitive here: another program than the one listed.
    f.controller->addToWhiteList(qtPath(otherCase).replace("Zoom", "zoom"), 0, 0);
    // The prompt's answer reloads the lists: first, so the others are announced after it.
    for (const auto* child : {&otherCase, &allowed, &blocked, &both}) {
        server.addEntry(child->pid());
    }

    {
        ModalAnswerer answerer({Answer::press("BLOCK"), Answer::press("No")});
        f.controller->pollDriver();
        EXPECT_TRUE(answerer.finished()) << "the differently-cased program is asked about";
    }
    EXPECT_EQ(server.verdicts(), (Verdicts{{otherCase.pid(), Verdict::Block},
                                           {allowed.pid(), Verdict::Allow},
                                           {blocked.pid(), Verdict::Block},
                                           {both.pid(), Verdict::Block},
                                           {both.pid(), Verdict::Allow}}));
    EXPECT_EQ(f.rows("select status, procid, messagecount from tblprocess where path='" +
                     both.path().string() + "' order by status"),
              (std::vector<std::string>{"0|" + std::to_string(both.pid()) + "|1",
                                        "1|" + std::to_string(both.pid()) + "|1"}));
    EXPECT_EQ(f.window->trayMessagesShown(), 2);
    EXPECT_EQ(f.window->lastTrayMessage().title, "Web Cam Activity!");
    EXPECT_EQ(f.window->lastTrayMessage().text, qtPath(both) + " is using the web cam");

    // The loaded records still say "not announced" until the lists are reloaded.
    ModalAnswerer none({});
    f.controller->pollDriver();
    EXPECT_EQ(f.window->trayMessagesShown(), 4);
    f.controller->loadLists();
    f.controller->pollDriver();
    EXPECT_EQ(f.window->trayMessagesShown(), 4);
    EXPECT_TRUE(none.seen().isEmpty());
}

// As a label shows it: through a pixmap.
QImage imageOf(const QString& path) {
    return QPixmap::fromImage(QImage(path)).toImage().convertToFormat(QImage::Format_ARGB32);
}

struct StatusArea {
    QImage sign;
    QString line;
    QImage shutOffIcon;
    QString hint;
};

StatusArea statusArea(const CPelk& window) {
    return {window.findChild<QLabel*>("label_6")->pixmap().toImage().convertToFormat(
                QImage::Format_ARGB32),
            window.findChild<QLabel*>("label_4")->text(),
            window.findChild<QPushButton*>("pushButton")
                ->icon()
                .pixmap(64, 64)
                .toImage()
                .convertToFormat(QImage::Format_ARGB32),
            window.findChild<QLabel*>("label_5")->text()};
}

QImage iconImage(const QString& path) {
    return QIcon(path).pixmap(64, 64).toImage().convertToFormat(QImage::Format_ARGB32);
}

TEST_F(AccessControlTest, StatusAreaTellsWhetherTheDriverAnswers) {
    ChildProcess camera(program("camera"));
    f.controller->addToWhiteList(qtPath(camera), 0, 0);
    server.addEntry(camera.pid());

    f.controller->refreshStatus();  // start-up, no click yet and no exchange
    StatusArea area = statusArea(*f.window);
    EXPECT_EQ(area.sign, imageOf(":/icons/icons/notoksign.png"));
    EXPECT_EQ(area.line, "Webcam is currently NOT protected.");
    EXPECT_EQ(area.shutOffIcon, iconImage(":/icons/icons/locked.png"));
    EXPECT_EQ(area.hint, "Click to icon to disable all webcam activity");
    EXPECT_FALSE(f.window->findChild<QLabel*>("morvane")->pixmap().isNull());

    f.controller->debug();
    EXPECT_EQ(statusArea(*f.window).sign, imageOf(":/icons/icons/oksign.png"));
    EXPECT_EQ(statusArea(*f.window).line, "You are protected");

    server.stop();
    f.controller->debug();
    EXPECT_EQ(statusArea(*f.window).line, "Webcam is currently NOT protected.");
    EXPECT_EQ(statusArea(*f.window).sign, imageOf(":/icons/icons/notoksign.png"));

    server.start();
    f.controller->debug();
    EXPECT_EQ(statusArea(*f.window).line, "You are protected");

    // A driver that answers but guards no camera keeps none shut.
    server.setGuardedCount({0, 0});
    f.controller->debug();
    EXPECT_EQ(statusArea(*f.window).line, "No webcam is guarded yet.");
    EXPECT_EQ(statusArea(*f.window).sign, imageOf(":/icons/icons/notoksign.png"));
}

TEST_F(AccessControlTest, ShutOffBlocksEveryProcessUntilClickedAgain) {
    ChildProcess allowed(program("allowed"));
    ChildProcess unknown(program("unknown"));
    ChildProcess ended(program("ended"));
    f.controller->addToWhiteList(qtPath(allowed), 0, 0);
    const std::int32_t unreadable = ended.pid();
    ended.end();
    for (const std::int32_t pid : {allowed.pid(), unknown.pid(), unreadable}) {
        server.addEntry(pid);
    }
    const auto tableBefore = f.rows("select * from tblprocess");

    {
        ModalAnswerer none({});
        f.controller->shutAll();
        EXPECT_TRUE(none.seen().isEmpty());
    }
    EXPECT_TRUE(f.controller->shutOffState());
    EXPECT_EQ(server.verdicts(), (Verdicts{{allowed.pid(), Verdict::Block},
                                           {unknown.pid(), Verdict::Block},
                                           {unreadable, Verdict::Block}}));
    EXPECT_EQ(f.rows("select * from tblprocess"), tableBefore);
    EXPECT_EQ(statusArea(*f.window).shutOffIcon, iconImage(":/icons/icons/notlocked.png"));
    EXPECT_EQ(statusArea(*f.window).hint, "All web cams are shut down.");
    EXPECT_EQ(f.window->trayMessagesShown(), 0);

    {
        ModalAnswerer answerer({Answer::press("ACCEPT"), Answer::press("OK")});
        f.controller->shutAll();
        EXPECT_TRUE(answerer.finished());
    }
    EXPECT_FALSE(f.controller->shutOffState());
    const Verdicts all = server.verdicts();
    const Verdicts second(all.begin() + 3, all.end());
    // A process whose program nobody can name is blocked by the shut-off, never allowed.
    EXPECT_EQ(second, (Verdicts{{allowed.pid(), Verdict::Allow}, {unknown.pid(), Verdict::Allow}}));
    EXPECT_EQ(statusArea(*f.window).shutOffIcon, iconImage(":/icons/icons/locked.png"));

    // Without the driver a click changes nothing.
    server.stop();
    f.controller->shutAll();
    EXPECT_FALSE(f.controller->shutOffState());
    EXPECT_EQ(statusArea(*f.window).hint, "Click to icon to disable all webcam activity");
}

TEST_F(AccessControlTest, CheckButtonWithoutDriverStillRewritesTheStatusArea) {
    server.stop();
    f.window->findChild<QLabel*>("label_4")->setText("stale");
    f.window->findChild<QLabel*>("label_5")->setText("stale");
    f.controller->debug();
    EXPECT_EQ(statusArea(*f.window).line, "Webcam is currently NOT protected.");
    EXPECT_EQ(statusArea(*f.window).hint, "Click to icon to disable all webcam activity");
}

TEST_F(AccessControlTest, RemoveResendsVerdictsOnlyToProcessesStillRunningTheirProgram) {
    ChildProcess allowed(program("allowed"));
    ChildProcess blocked(program("blocked"));
    ChildProcess impostor(program("impostor"));
    f.controller->addToWhiteList(qtPath(allowed), 0, allowed.pid());
    f.controller->addToBlackList(qtPath(blocked), 0, blocked.pid());
    // A remembered id now held by another program: it must not get the camera.
    f.controller->addToWhiteList(program("gone").c_str(), 0, impostor.pid());
    f.controller->addToWhiteList(program("never seen").c_str(), 0, 0);
    for (const auto* child : {&allowed, &blocked, &impostor}) {
        server.addEntry(child->pid());
    }

    auto* table = f.window->findChild<QTableWidget*>("whitelist");
    const auto rows = table->findItems("prc1", Qt::MatchExactly);
    ASSERT_FALSE(rows.isEmpty());
    table->setCurrentCell(rows.front()->row(), 0);
    f.window->findChild<QPushButton*>("pushButton_2")->click();

    EXPECT_TRUE(f.rows("select * from tblprocess where path='prc1'").empty());
    EXPECT_TRUE(table->findItems("prc1", Qt::MatchExactly).isEmpty());
    EXPECT_EQ(server.verdicts(),
              (Verdicts{{allowed.pid(), Verdict::Allow}, {blocked.pid(), Verdict::Block}}));
}

// A driver whose answers the test writes: for what the real server never does.
class ScriptedDriver {
public:
    using Script = std::function<FilterPacket(const FilterPacket& request)>;

    ScriptedDriver(const std::string& path, Script script) : script_(std::move(script)) {
        listenFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listenFd_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedDriver() {
        ::shutdown(listenFd_, SHUT_RDWR);
        if (const int client = clientFd_; client >= 0) {
            ::shutdown(client, SHUT_RDWR);
        }
        thread_.join();
        ::close(listenFd_);
    }
    std::vector<FilterPacket> requests() const { return requests_; }

private:
    void serve() {
        const int client = ::accept(listenFd_, nullptr, nullptr);
        if (client < 0) {
            return;
        }
        clientFd_ = client;
        std::byte message[kRequestSize];
        while (::recv(client, message, sizeof message, 0) == static_cast<ssize_t>(kRequestSize)) {
            FilterPacket request{readWord(message, 0),
                                 static_cast<std::int32_t>(readWord(message, 1)),
                                 readWord(message, 2),
                                 0,
                                 0,
                                 0};
            requests_.push_back(request);
            const FilterPacket answer = script_(request);
            std::byte reply[kAnswerSize];
            for (std::size_t i = 0; i < 6; ++i) {
                writeWord(reply, i, reinterpret_cast<const std::uint32_t*>(&answer)[i]);
            }
            ::send(client, reply, sizeof reply, MSG_NOSIGNAL);
        }
        ::close(client);
    }

    Script script_;
    std::vector<FilterPacket> requests_;
    int listenFd_ = -1;
    std::atomic<int> clientFd_ = -1;
    std::thread thread_;
};

TEST_F(AccessControlTest, DriverFailuresEndThePollOrSkipOneEntry) {
    ChildProcess first(program("first"));
    ChildProcess third(program("third"));
    f.controller->addToWhiteList(qtPath(first), 0, 0);
    f.controller->addToWhiteList(qtPath(third), 0, 0);
    server.stop();

    struct Case {
        const char* name;
        ScriptedDriver::Script script;
        std::vector<std::uint32_t> commands;  // what the controller sent
    };
    const auto answer = [](const FilterPacket& r, std::uint32_t result, std::uint32_t status) {
        return FilterPacket{r.command, r.processId, r.index, result, 0, status};
    };
    const Case cases[] = {
        {"no entries",
         [&](const FilterPacket& r) { return answer(r, 0, kStatusDone); },
         {CountEntries}},
        {"count refused",
         [&](const FilterPacket& r) { return answer(r, 3, kStatusRefused); },
         {CountEntries}},
        {"one read refused",
         [&](const FilterPacket& r) {
             if (r.command == CountEntries)
                 return answer(r, 3, kStatusDone);
             if (r.command == ReadEntry && r.index == 1)
                 return answer(r, 0, kStatusRefused);
             if (r.command == ReadEntry)
                 return answer(r,
                               static_cast<std::uint32_t>(r.index == 0 ? first.pid() : third.pid()),
                               kStatusDone);
             return answer(r, 0, kStatusDone);
         },
         {CountEntries, ReadEntry, Allow, ReadEntry, ReadEntry, Allow}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(f.devicePath().c_str());
        ScriptedDriver driver(f.devicePath(), c.script);
        ModalAnswerer none({});
        f.controller->pollDriver();
        std::vector<std::uint32_t> commands;
        for (const FilterPacket& request : driver.requests()) {
            commands.push_back(request.command);
        }
        EXPECT_EQ(commands, c.commands);
        EXPECT_TRUE(none.seen().isEmpty());
    }
}

// The driver reads every process's program as root; camwarden, run by a user, cannot look
// into another user's process (here: one that has ended) and decides by the driver's path.
TEST_F(AccessControlTest, DriverNamedProgramIsDecidedByThatPath) {
    ChildProcess allowed(program("allowed cam"));
    ChildProcess unknown(program("unknown cam"));
    ChildProcess ended(program("ended"));
    f.controller->addToWhiteList(qtPath(allowed), 0, 0);
    const std::int32_t elsewhere = ended.pid();
    ended.end();
    // The driver's name wins over what this process itself would read for the id.
    server.addEntry(elsewhere, 1, allowed.path().string());
    server.addEntry(unknown.pid(), 1, (f.directory / "bin" / "named by driver").string());

    ModalAnswerer answerer({Answer::press("BLOCK"), Answer::press("OK")});
    f.controller->pollDriver();
    ASSERT_TRUE(answerer.finished());
    EXPECT_EQ(server.verdicts(),
              (Verdicts{{elsewhere, Verdict::Allow}, {unknown.pid(), Verdict::Block}}));
    EXPECT_EQ(f.window->lastTrayMessage().text, qtPath(allowed) + " is using the web cam");
    // The answer is remembered under the driver's name for the program.
    EXPECT_EQ(f.rows("select status, procid from tblprocess where path='" +
                     (f.directory / "bin" / "named by driver").string() + "'"),
              std::vector<std::string>{"0|" + std::to_string(unknown.pid())});
}

TEST_F(AccessControlTest, ProcessWhoseProgramNobodyCanNameGetsNoVerdict) {
    ChildProcess ended(program("ended"));
    const std::int32_t unreadable = ended.pid();
    ended.end();
    server.addEntry(unreadable, 1);
    const auto tableBefore = f.rows("select * from tblprocess");

    ModalAnswerer none({});
    f.controller->pollDriver();
    EXPECT_TRUE(none.seen().isEmpty());
    // The driver keeps refusing it: nothing was allowed, recorded or announced.
    EXPECT_TRUE(server.verdicts().empty());
    EXPECT_EQ(f.rows("select * from tblprocess"), tableBefore);
    EXPECT_EQ(f.window->trayMessagesShown(), 0);
    EXPECT_TRUE(f.controller->protectedState());
}

TEST_F(AccessControlTest, UserTheDriverRefusesIsToldOncePerRun) {
    server.stop();
    ProtocolServerFixture refusing(f.devicePath(), [](const PeerCredentials&) { return false; });
    ChildProcess asking(program("cam"));
    refusing.addEntry(asking.pid(), 1);

    ModalAnswerer none({});
    for (int poll = 0; poll < 3; ++poll) {
        f.controller->pollDriver();
        f.controller->refreshStatus();
    }
    EXPECT_TRUE(none.seen().isEmpty());
    EXPECT_EQ(statusArea(*f.window).line, "Webcam is currently NOT protected.");
    EXPECT_EQ(f.window->trayMessagesShown(), 1);
    EXPECT_TRUE(
        f.window->lastTrayMessage().text.contains("not allowed to manage the camera guard"));
    EXPECT_TRUE(f.window->lastTrayMessage().text.contains("camwarden"));
    EXPECT_TRUE(refusing.verdicts().empty());
}

// Removing an allowed program takes the camera back from its running process: refused from
// its next open, not ended, and asked about again.
TEST_F(AccessControlTest, RemovingAnAllowedProgramPausesItsProcessAndAsksAgain) {
    ChildProcess allowed(program("cam"));
    ChildProcess blocked(program("spy"));
    server.addEntry(allowed.pid(), 1);
    f.controller->addToWhiteList(qtPath(allowed), 0, allowed.pid());
    f.controller->addToBlackList(qtPath(blocked), 0, blocked.pid());
    // Removal sends the remaining records' verdicts again, as ever, and nothing else.
    f.controller->removeFromBlackList(qtPath(blocked));
    EXPECT_EQ(server.verdicts(), (Verdicts{{allowed.pid(), Verdict::Allow}}));

    f.controller->removeFromWhiteList(qtPath(allowed));
    EXPECT_EQ(server.verdicts(),
              (Verdicts{{allowed.pid(), Verdict::Allow}, {allowed.pid(), Verdict::Pause}}));
    EXPECT_TRUE(allowed.isRunning());

    ModalAnswerer answerer({Answer::press("BLOCK"), Answer::press("OK")});
    f.controller->pollDriver();
    EXPECT_TRUE(answerer.finished());
    EXPECT_EQ(server.verdicts().back(), std::make_pair(allowed.pid(), Verdict::Block));
}

// A driver that knows only the commands of the original design answers the change counter
// with a refusal: it is there all the same, and requests wait for a click as before.
TEST_F(AccessControlTest, DriverWithoutTheChangeCounterCountsAsThereAndWaitsForClicks) {
    ChildProcess asking(program("cam"));
    server.addEntry(asking.pid(), 1);
    ModalAnswerer none({});
    f.controller->watchDriver();
    const auto runFor = [](std::chrono::milliseconds time) {
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end) {
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        }
    };
    runFor(std::chrono::milliseconds(1500));
    EXPECT_TRUE(none.seen().isEmpty());
    EXPECT_TRUE(server.verdicts().empty());
    EXPECT_EQ(statusArea(*f.window).line, "You are protected");

    server.stop();
    runFor(std::chrono::milliseconds(2000));
    EXPECT_EQ(statusArea(*f.window).line, "Webcam is currently NOT protected.");
}

}  // namespace
