#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTableWidget>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>

#include "child_process.h"
#include "controller_fixture.h"
#include "frm_settings.h"
#include "modal_answerer.h"
#include "other_user_process.h"
#include "scripted_driver.h"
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

TEST_F(AccessControlTest, ListedProgramsAreDecidedByTheirListsAndAnnouncedOnce) {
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

    // Announced once: the records in memory took messagecount 1 with their rows, so the
    // next poll does not announce again (it used to, until the lists were reloaded).
    ModalAnswerer none({});
    f.controller->pollDriver();
    EXPECT_EQ(f.window->trayMessagesShown(), 2);
    f.controller->loadLists();
    f.controller->pollDriver();
    EXPECT_EQ(f.window->trayMessagesShown(), 2);
    EXPECT_TRUE(none.seen().isEmpty());
}

// A program is its path's bytes: two names that differ only in bytes that are not UTF-8
// are two programs, each asked about and remembered in its own row.
TEST_F(AccessControlTest, NamesThatDifferInBytesThatAreNotUtf8AreTwoPrograms) {
    ChildProcess first(program("bad\xFF\xFEname"));
    ChildProcess second(program("bad\xFE\xFFname"));
    server.addEntry(first.pid());
    server.addEntry(second.pid());

    {
        ModalAnswerer answerer({Answer::press("ACCEPT"), Answer::press("OK"),
                                Answer::press("BLOCK"), Answer::press("No")});
        f.controller->pollDriver();
        EXPECT_TRUE(answerer.finished()) << "the second name is asked about too";
    }
    EXPECT_EQ(server.verdicts(),
              (Verdicts{{first.pid(), Verdict::Allow}, {second.pid(), Verdict::Block}}));
    EXPECT_EQ(
        f.rows("select path, status, procid from tblprocess where rowid > 5"),
        (std::vector<std::string>{first.path().string() + "|1|" + std::to_string(first.pid()),
                                  second.path().string() + "|0|" + std::to_string(second.pid())}));

    // Named by the driver, and after a reload from the file, each keeps its own verdict.
    f.controller->loadLists();
    server.removeEntry(0);
    server.removeEntry(0);
    server.addEntry(first.pid(), 1, first.path().string());
    server.addEntry(second.pid(), 1, second.path().string());
    ModalAnswerer none({});
    f.controller->pollDriver();
    EXPECT_TRUE(none.seen().isEmpty());
    const Verdicts all = server.verdicts();
    EXPECT_EQ(Verdicts(all.begin() + 2, all.end()),
              (Verdicts{{first.pid(), Verdict::Allow}, {second.pid(), Verdict::Block}}));
}

// The file change counter of a database file's header: one more for every transaction
// that changed the file.
std::uint32_t changeCounter(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char bytes[28] = {};
    in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
    return std::uint32_t{bytes[24]} << 24 | std::uint32_t{bytes[25]} << 16 |
           std::uint32_t{bytes[26]} << 8 | bytes[27];
}

TEST_F(AccessControlTest, PollWritesEachProgramOnceInOneTransactionWithItsLastProcess) {
    // A browser-like program with three processes, and one with a single process.
    ChildProcess first(program("browser"));
    ChildProcess second(program("browser"));
    ChildProcess last(program("browser"));
    ChildProcess other(program("call"));
    f.controller->addToWhiteList(qtPath(first), 0, 0);
    f.controller->addToBlackList(qtPath(other), 0, 0);
    for (const auto* child : {&first, &second, &last, &other}) {
        server.addEntry(child->pid());
    }
    const std::uint32_t before = changeCounter(f.databaseFile());

    ModalAnswerer none({});
    f.controller->pollDriver();
    EXPECT_EQ(changeCounter(f.databaseFile()), before + 1) << "one transaction for the poll";
    EXPECT_EQ(f.rows("select procid, messagecount from tblprocess where path='" +
                     first.path().string() + "'"),
              std::vector<std::string>{std::to_string(last.pid()) + "|1"});
    EXPECT_EQ(f.rows("select procid from tblprocess where path='" + other.path().string() + "'"),
              std::vector<std::string>{std::to_string(other.pid())});
    EXPECT_EQ(f.window->trayMessagesShown(), 1) << "announced once, not once per process";
    EXPECT_EQ(server.verdicts(), (Verdicts{{first.pid(), Verdict::Allow},
                                           {second.pid(), Verdict::Allow},
                                           {last.pid(), Verdict::Allow},
                                           {other.pid(), Verdict::Block}}));

    // Nothing new: the next poll writes nothing and announces nothing.
    f.controller->pollDriver();
    EXPECT_EQ(changeCounter(f.databaseFile()), before + 1);
    EXPECT_EQ(f.window->trayMessagesShown(), 1);
    EXPECT_TRUE(none.seen().isEmpty());
}

// Calls back when the access prompt is shown, while the poll waits for the answer.
class OnPrompt : public QObject {
public:
    explicit OnPrompt(std::function<void()> call) : call_(std::move(call)) {
        QApplication::instance()->installEventFilter(this);
    }
    ~OnPrompt() override { QApplication::instance()->removeEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && qobject_cast<CFrmSettings*>(watched) != nullptr) {
            call_();
        }
        return false;
    }

private:
    std::function<void()> call_;
};

TEST_F(AccessControlTest, NoTransactionIsOpenWhileThePromptWaits) {
    ChildProcess listed(program("listed"));
    ChildProcess unknown(program("unknown"));
    f.controller->addToWhiteList(qtPath(listed), 0, 0);
    server.addEntry(listed.pid());
    server.addEntry(unknown.pid());

    int sideWrite = -1;
    std::vector<std::string> rowWhileAsked;
    const OnPrompt whileAsked([&] {
        // Another camwarden, which must not wait on this prompt: no waiting for locks.
        sqlite3* other = nullptr;
        sqlite3_open(f.databaseFile().c_str(), &other);
        sideWrite = sqlite3_exec(other, "insert into tblprocess values('/opt/other',1,0,0,1);",
                                 nullptr, nullptr, nullptr);
        sqlite3_close(other);
        rowWhileAsked =
            f.rows("select procid from tblprocess where path='" + listed.path().string() + "'");
    });
    ModalAnswerer answerer({Answer::press("ACCEPT"), Answer::press("OK")});
    f.controller->pollDriver();

    EXPECT_TRUE(answerer.finished());
    EXPECT_EQ(sideWrite, SQLITE_OK);
    // What the poll learned before the prompt was written before it.
    EXPECT_EQ(rowWhileAsked, std::vector<std::string>{std::to_string(listed.pid())});
    EXPECT_EQ(f.rows("select status, procid from tblprocess where path='" +
                     unknown.path().string() + "'"),
              std::vector<std::string>{"1|" + std::to_string(unknown.pid())});
}

TEST_F(AccessControlTest, OpeningTheDatabaseGivesItAnIndexOnThePathAndNothingElse) {
    const std::string rows = "select * from tblprocess order by rowid";
    f.execute("drop index if exists tblprocess_path;");
    const auto before = f.rows(rows);

    // The next run of the program, on the same file.
    CAccessController nextRun(f.window.get(), f.system());
    nextRun.openStore();
    EXPECT_EQ(f.rows("select name, tbl_name, sql from sqlite_master where type='index'"),
              std::vector<std::string>{"tblprocess_path|tblprocess|CREATE INDEX tblprocess_path "
                                       "ON tblprocess(path)"});
    EXPECT_EQ(f.rows(rows), before);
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
        return std::optional(ScriptedDriver::echo(r, result, status));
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
        ScriptedDriver driver(f.devicePath(), c.script);
        ModalAnswerer none({});
        f.controller->pollDriver();
        EXPECT_EQ(driver.commands(), c.commands);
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

// The driver refuses a verdict whose entry is no longer at the position it was read at; the
// list is read once more and the entry decided where it is now, and nothing reaches the
// process that took the old position.
TEST_F(AccessControlTest, RefusedVerdictHasTheListReadOnceMoreAndItsEntryDecidedWhereItIsNow) {
    ChildProcess ended(program("ended"));
    const std::int32_t endedId = ended.pid();
    ended.end();
    ChildProcess asked(program("asked"));
    ChildProcess blocked(program("blocked"));
    f.controller->addToBlackList(qtPath(blocked), 0, 0);
    for (const std::int32_t pid : {endedId, asked.pid(), blocked.pid()}) {
        server.addEntry(pid);
    }
    // While the user thinks, the driver forgets the first entry: the asked process moves from
    // position 1 to 0, and position 1 is now the blocked program's.
    bool forgotten = false;
    const OnPrompt whileAsked([&] {
        if (!forgotten) {
            server.removeEntry(0);
            forgotten = true;
        }
    });
    ModalAnswerer answerer({Answer::press("ACCEPT"), Answer::press("OK")});
    f.controller->pollDriver();
    EXPECT_TRUE(answerer.finished());
    EXPECT_EQ(answerer.seen().count("Tarqpelk - Warning"), 1) << "the kept answer decides";
    EXPECT_EQ(server.verdicts(),
              (Verdicts{{asked.pid(), Verdict::Allow}, {blocked.pid(), Verdict::Block}}));
    EXPECT_TRUE(f.controller->protectedState());
}

// The status is true at every moment: a driver whose list could not be read, or that could not
// say what it guards, is no guard, whatever its other answers say, until a walk succeeds; one
// that does not know the question is taken at its word. The tooltip says why in a few words.
TEST_F(AccessControlTest, StatusSaysNotProtectedWhileTheDriversListOrCountFails) {
    server.stop();
    struct Case {
        const char* name;
        bool listOutOfStep;
        std::optional<std::uint32_t> countStatus;  // none: answered out of step
        QString tooltip;
    };
    const QString notProtected = "camwarden: Webcam is currently NOT protected.";
    const Case cases[] = {
        {"list out of step", true, kStatusDone,
         notProtected + " (the driver's list could not be read)"},
        {"count out of step", false, std::nullopt,
         notProtected + " (the driver did not say which webcams it guards)"},
        {"count unknown to the driver", false, kStatusRefused, "camwarden: You are protected"},
        {"everything answered", false, kStatusDone, "camwarden: You are protected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDriver driver(f.devicePath(), [&](const FilterPacket& r) {
            FilterPacket answer{r.command, r.processId, r.index, 1, 1, kStatusDone};
            if (r.command == CountEntries) {
                answer.result = c.listOutOfStep ? 1 : 0;
            } else if (r.command == ReadEntry) {
                answer.command = Allow;  // another request's answer
            } else if (r.command == CountGuardedDevices) {
                if (!c.countStatus) {
                    answer.command = CountEntries;
                } else {
                    answer.status = *c.countStatus;
                }
            }
            return std::optional(ScriptedDriver::message(answer));
        });
        f.controller->pollDriver();
        f.controller->refreshStatus();
        EXPECT_EQ(f.window->trayStatus(), c.tooltip);
        // Asked again without a walk, the driver's other answers change nothing.
        f.controller->refreshStatus();
        EXPECT_EQ(f.window->trayStatus(), c.tooltip);
    }
    // A walk that succeeds makes it a guard again.
    server.start();
    f.controller->pollDriver();
    f.controller->refreshStatus();
    EXPECT_EQ(f.window->trayStatus(), "camwarden: You are protected");
}

TEST_F(AccessControlTest, DriverRefusingEveryVerdictHasTheListReadOnceMorePerPollAndNoMore) {
    ChildProcess listed(program("listed"));
    f.controller->addToWhiteList(qtPath(listed), 0, 0);
    server.stop();
    // Position 0 is refused, position 1 is the allowed program's; every verdict is refused.
    ScriptedDriver driver(f.devicePath(), [&](const FilterPacket& r) {
        const bool entry = r.command == ReadEntry && r.index == 1;
        return std::optional(ScriptedDriver::echo(
            r, entry ? static_cast<std::uint32_t>(listed.pid()) : 2,
            r.command == CountEntries || entry ? kStatusDone : kStatusRefused));
    });
    ModalAnswerer none({});
    f.controller->pollDriver();
    EXPECT_TRUE(none.seen().isEmpty()) << "a refusal is no failure to tell";
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sent;  // command, index
    for (const FilterPacket& request : driver.requests()) {
        sent.emplace_back(request.command, request.index);
    }
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> oneRead = {
        {CountEntries, 0}, {ReadEntry, 0}, {ReadEntry, 1}, {Allow, 1}};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> twoReads = oneRead;
    twoReads.insert(twoReads.end(), oneRead.begin(), oneRead.end());
    EXPECT_EQ(sent, twoReads);
}

TEST_F(AccessControlTest, VerdictNotPutInForceIsToldOncePerPoll) {
    ChildProcess first(program("first"));
    ChildProcess second(program("second"));
    f.controller->addToWhiteList(qtPath(first), 0, 0);
    f.controller->addToBlackList(qtPath(second), 0, 0);
    server.addEntry(first.pid());
    server.addEntry(second.pid());
    server.setVerdictStatus(kStatusNotInForce);
    for (int poll = 0; poll < 2; ++poll) {
        SCOPED_TRACE(poll);
        ModalAnswerer answerer({Answer::press("OK")});
        f.controller->pollDriver();
        EXPECT_TRUE(answerer.finished());
        EXPECT_EQ(answerer.seen(), QStringList{"The camera guard could not put the decision for " +
                                               qtPath(first) + " in force."});
    }
    EXPECT_TRUE(server.verdicts().empty());
}

// Every listed process of the removed program is paused by the entry it has now: the one
// camwarden names itself and the one only the driver names; another allowed program gets
// its Allow again, and nothing goes to a process the records remember.
TEST_F(AccessControlTest, RemovingAnAllowedProgramPausesEveryListedProcessOfItByItsEntry) {
    ChildProcess other(program("other"));
    ChildProcess own(program("cam"));
    ChildProcess driverNamed(program("cam-as-the-driver-saw-it"));
    ChildProcess remembered(program("cam-remembered"));
    f.controller->addToWhiteList(qtPath(other), 0, 0);
    f.controller->addToWhiteList(qtPath(own), 0, remembered.pid());
    server.addEntry(other.pid());
    server.addEntry(own.pid());
    server.addEntry(driverNamed.pid(), 1, own.path().string());

    ModalAnswerer none({});
    f.controller->removeFromWhiteList(qtPath(own));
    EXPECT_TRUE(none.seen().isEmpty());
    EXPECT_EQ(server.verdicts(), (Verdicts{{own.pid(), Verdict::Pause},
                                           {driverNamed.pid(), Verdict::Pause},
                                           {other.pid(), Verdict::Allow}}));
    EXPECT_FALSE(f.controller->isInWhiteList(qtPath(own)));
}

TEST_F(AccessControlTest, NothingIsPausedOrResentWhileTheShutOffIsOn) {
    ChildProcess allowed(program("allowed"));
    ChildProcess removed(program("removed"));
    ChildProcess blocked(program("blocked"));
    f.controller->addToWhiteList(qtPath(allowed), 0, allowed.pid());
    f.controller->addToWhiteList(qtPath(removed), 0, removed.pid());
    f.controller->addToBlackList(qtPath(blocked), 0, blocked.pid());
    for (const auto* child : {&allowed, &removed, &blocked}) {
        server.addEntry(child->pid());
    }
    ModalAnswerer none({});
    f.controller->shutAll();
    const Verdicts shutOff{{allowed.pid(), Verdict::Block},
                           {removed.pid(), Verdict::Block},
                           {blocked.pid(), Verdict::Block}};
    ASSERT_EQ(server.verdicts(), shutOff);

    f.controller->removeFromWhiteList(qtPath(removed));
    f.controller->removeFromBlackList(qtPath(blocked));
    EXPECT_EQ(server.verdicts(), shutOff);
    EXPECT_TRUE(f.rows("select * from tblprocess where path in ('" + removed.path().string() +
                       "', '" + blocked.path().string() + "')")
                    .empty());
    EXPECT_TRUE(none.seen().isEmpty());
}

// Root's camwarden decides for every user, but a sandbox's name is only as trustworthy as
// the user who started it: such a name of another user's process is never looked up in
// the lists.
TEST_F(AccessControlTest, RootAsksAboutAnotherUsersSandboxNameInsteadOfApplyingTheLists) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    const std::string app = "flatpak:org.example.Cam";
    ChildProcess own(program("own"));
    OtherUserProcess other(65534);
    f.controller->addToWhiteList(QString::fromStdString(app), 0, 0);
    f.controller->addToWhiteList(qtPath(own), 0, 0);
    const struct {
        const char* name;
        std::optional<std::uint32_t> camwardenUser;
        std::int32_t process;
        std::string driverName;
        bool asked;
    } cases[] = {
        {"root, another user's sandbox", 0, other.pid(), app, true},
        {"root, its own sandbox", 0, own.pid(), app, false},
        {"root, another user's process named by its file", 0, other.pid(), own.path(), false},
        {"the sandbox's own user", 65534, other.pid(), app, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.addEntry(c.process, 1, c.driverName);
        ControllerSystem system = f.system();
        system.ownUser = c.camwardenUser;
        CAccessController controller(f.window.get(), std::move(system));
        controller.openStore();
        const std::size_t before = server.verdicts().size();
        {
            ModalAnswerer answerer(
                c.asked ? std::initializer_list<ModalAnswerer::Answer>{Answer::press("BLOCK"),
                                                                       Answer::press("No")}
                        : std::initializer_list<ModalAnswerer::Answer>{});
            controller.pollDriver();
            EXPECT_TRUE(answerer.finished());
            EXPECT_EQ(answerer.seen().count("Tarqpelk - Warning"), c.asked ? 1 : 0);
        }
        const Verdicts all = server.verdicts();
        EXPECT_EQ(Verdicts(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
                  (Verdicts{{c.process, c.asked ? Verdict::Block : Verdict::Allow}}));
        server.removeEntry(0);
    }
    // The answer was not stored: the name stays on the allowed list alone.
    EXPECT_EQ(f.rows("select status from tblprocess where path='" + app + "'"),
              std::vector<std::string>{"1"});
}

TEST_F(AccessControlTest, AnswerAboutAnotherUsersSandboxHoldsForThatProcessOnlyAndIsNotStored) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    const std::string app = "flatpak:org.example.Cam";
    OtherUserProcess first(65534);
    OtherUserProcess second(65534);
    f.controller->addToBlackList(QString::fromStdString(app), 0, 0);
    const auto rowsBefore = f.rows("select * from tblprocess");
    server.addEntry(first.pid(), 1, app);
    {
        ModalAnswerer answerer({Answer::press("ACCEPT"), Answer::press("OK")});
        f.controller->pollDriver();
        EXPECT_TRUE(answerer.finished());
    }
    // The next poll remembers the first answer; the second process is asked by itself.
    server.addEntry(second.pid(), 1, app);
    {
        ModalAnswerer answerer({Answer::press("BLOCK"), Answer::press("No")});
        f.controller->pollDriver();
        EXPECT_TRUE(answerer.finished());
        EXPECT_EQ(answerer.seen().count("Tarqpelk - Warning"), 1);
    }
    EXPECT_EQ(server.verdicts(), (Verdicts{{first.pid(), Verdict::Allow},
                                           {first.pid(), Verdict::Allow},
                                           {second.pid(), Verdict::Block}}));
    EXPECT_EQ(f.rows("select * from tblprocess"), rowsBefore);
    EXPECT_FALSE(f.controller->isInWhiteList(QString::fromStdString(app)));
    EXPECT_EQ(f.window->trayMessagesShown(), 0);
}

// Drivers that answer as no honest one would. Whatever they say, the poll comes back after
// at most one wait for the driver, decides nothing on a bad answer, and does not claim
// protection when the driver fell silent or out of step.
class HostileDriverTest : public ::testing::Test {
protected:
    using Bytes = ScriptedDriver::Bytes;
    using Answer = std::function<std::optional<Bytes>(const FilterPacket&)>;

    void SetUp() override {
        f.controller->openStore();
        f.execute("update tblapplication set installstatus=1;");
        f.controller->addToWhiteList(qtPath(listed), 0, 0);
    }

    // One poll against a driver that counts `count` entries and answers ReadEntry and the
    // verdicts as given; returns what the controller sent.
    std::vector<std::uint32_t> poll(std::uint32_t count, const Answer& read,
                                    const Answer& verdict = silence) {
        ScriptedDriver driver(f.devicePath(), [&](const FilterPacket& r) {
            switch (r.command) {
                case CountEntries:
                    return done(r, count);
                case ReadEntry:
                    return read(r);
                default:
                    return verdict(r);
            }
        });
        f.window->findChild<QLabel*>("label_4")->setText("stale");
        ModalAnswerer none({});
        f.controller->pollDriver();
        EXPECT_EQ(driver.connections(), 1) << "no new connection and wait per entry";
        EXPECT_TRUE(none.seen().isEmpty()) << "nobody is asked about a bad answer";
        return driver.commands();
    }

    void expectNotProtected() {
        EXPECT_FALSE(f.controller->protectedState());
        EXPECT_EQ(f.window->findChild<QLabel*>("label_4")->text(),
                  "Webcam is currently NOT protected.");
    }

    static std::optional<Bytes> done(const FilterPacket& r, std::uint32_t result) {
        return ScriptedDriver::echo(r, result, kStatusDone);
    }
    static std::optional<Bytes> silence(const FilterPacket&) { return std::nullopt; }

    ControllerFixture f{std::chrono::milliseconds(1000)};
    ChildProcess stranger{f.directory / "bin" / "stranger"};
    ChildProcess listed{f.directory / "bin" / "listed"};
    const std::uint32_t strangerId = static_cast<std::uint32_t>(stranger.pid());
    const std::uint32_t listedId = static_cast<std::uint32_t>(listed.pid());
};

TEST_F(HostileDriverTest, BadEntryAnswersDecideNothing) {
    // An answer in which the stranger's id stands where an honest answer's would.
    const auto stale = [&](std::uint32_t command, std::int32_t processId, std::uint32_t index) {
        return std::optional(
            ScriptedDriver::message({command, processId, index, strangerId, 0, kStatusDone}));
    };
    struct Case {
        const char* name;
        std::uint32_t count;
        Answer read;
        std::vector<std::uint32_t> commands;
        bool protectedAfter;
    };
    const Case cases[] = {
        {"silent after the count", 3, silence, {CountEntries, ReadEntry}, false},
        {"answers another index",
         3,
         [&](const FilterPacket& r) { return stale(ReadEntry, 0, r.index + 1); },
         {CountEntries, ReadEntry},
         false},
        {"answers another command",
         3,
         [&](const FilterPacket& r) { return stale(CountEntries, 0, r.index); },
         {CountEntries, ReadEntry},
         false},
        {"answers for a process id",
         3,
         [&](const FilterPacket& r) { return stale(ReadEntry, 1, r.index); },
         {CountEntries, ReadEntry},
         false},
        {"short answer",
         3,
         [&](const FilterPacket& r) {
             Bytes bytes = *done(r, strangerId);
             bytes.resize(kAnswerSize - 4);
             return std::optional(bytes);
         },
         {CountEntries, ReadEntry},
         false},
        {"huge count, every read refused",
         4'000'000'000u,
         [&](const FilterPacket& r) {
             return std::optional(ScriptedDriver::echo(r, strangerId, kStatusRefused));
         },
         // The walk, answered in step, ends the failures before it: the status is drawn anew.
         {CountEntries, ReadEntry, ReadEntry, ReadEntry, CountGuardedDevices},
         true},
    };
    const auto rowsBefore = f.rows("select * from tblprocess");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(poll(c.count, c.read), c.commands);
        EXPECT_EQ(f.rows("select * from tblprocess"), rowsBefore);
        EXPECT_EQ(f.controller->protectedState(), c.protectedAfter);
        if (!c.protectedAfter) {
            expectNotProtected();
        }
    }
    EXPECT_EQ(f.window->trayMessagesShown(), 0);
}

TEST_F(HostileDriverTest, VerdictAnsweredOutOfStepOrNotAtAllEndsThePoll) {
    const struct {
        const char* name;
        Answer verdict;
    } cases[] = {
        {"answered for another process",
         [](const FilterPacket& r) {
             return std::optional(
                 ScriptedDriver::message({r.command, r.processId + 1, r.index, 0, 0, kStatusDone}));
         }},
        {"answered as another verdict",
         [](const FilterPacket& r) {
             return std::optional(
                 ScriptedDriver::message({Block, r.processId, r.index, 0, 0, kStatusDone}));
         }},
        {"silent", silence},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Three entries of the allowed program: the poll stops at the first verdict.
        EXPECT_EQ(poll(
                      3, [&](const FilterPacket& r) { return done(r, listedId); }, c.verdict),
                  (std::vector<std::uint32_t>{CountEntries, ReadEntry, Allow}));
        expectNotProtected();
    }
}

}  // namespace
