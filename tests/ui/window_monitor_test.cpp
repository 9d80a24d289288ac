// The window's own monitor of the driver, against the real protocol server, real child
// processes and real prompts.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QTableWidget>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "driver_list.h"
#include "frm_settings.h"
#include "modal_answerer.h"
#include "pelk.h"
#include "process_ending.h"
#include "protocol_server_fixture.h"
#include "scripted_driver.h"
#include "temporary_directory.h"

namespace {

using Verdicts = std::vector<std::pair<std::int32_t, Verdict>>;

// A prompt answered with ACCEPT is followed by the granted box, one answered with BLOCK
// by the report question.
const ModalAnswerer::Answer kAccept = ModalAnswerer::press("ACCEPT");
const ModalAnswerer::Answer kOk = ModalAnswerer::press("OK");
const ModalAnswerer::Answer kBlock = ModalAnswerer::press("BLOCK");
const ModalAnswerer::Answer kNo = ModalAnswerer::press("No");

// Notes the program text of every access prompt as it is shown.
class PromptWatcher : public QObject {
public:
    explicit PromptWatcher(std::function<void()> onPrompt) : onPrompt_(std::move(onPrompt)) {
        QApplication::instance()->installEventFilter(this);
    }
    ~PromptWatcher() override { QApplication::instance()->removeEventFilter(this); }

    const QStringList& names() const { return names_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            if (auto* prompt = qobject_cast<CFrmSettings*>(watched)) {
                names_ << prompt->findChild<QLabel*>("label_2")->text();
                if (onPrompt_) {
                    onPrompt_();
                }
            }
        }
        return false;
    }

private:
    std::function<void()> onPrompt_;
    QStringList names_;
};

// Ends the child with SIGTERM and tells whether a SIGKILL sent before already ended it.
// A dying process drops later signals, so the exit status tells the two apart without
// waiting on any clock.
bool killed(ChildProcess& child) {
    ::kill(child.pid(), SIGTERM);  // not reaped yet: the id is still the child's
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    child.isRunning();  // reaps it
    return rc == 0 && info.si_code == CLD_KILLED && info.si_status == SIGKILL;
}

class WindowMonitorTest : public ::testing::Test {
protected:
    // Starts a camera user under that executable name and appends it to the driver's list.
    std::int32_t camUser(const std::string& name, std::uint32_t requestCount = 0) {
        const std::int32_t pid = start(name).pid();
        server.addEntry(pid, requestCount);
        return pid;
    }

    ChildProcess& start(const std::string& name) {
        children.push_back(std::make_unique<ChildProcess>(directory / "bin" / name));
        return *children.back();
    }

    ChildProcess& child(std::size_t i) { return *children.at(i); }

    void invoke(const char* slot) { EXPECT_TRUE(QMetaObject::invokeMethod(&window, slot)); }

    // Runs a slot whose prompts get the scripted answers; returns the names asked about.
    // A prompt nobody scripted is dismissed, so the test fails rather than hangs.
    QStringList run(const char* slot, std::initializer_list<ModalAnswerer::Answer> script,
                    std::function<void()> onPrompt = nullptr) {
        ModalAnswerer answerer(script);
        PromptWatcher watcher(std::move(onPrompt));
        invoke(slot);
        EXPECT_TRUE(answerer.finished());
        return watcher.names();
    }

    QStringList refresh(std::initializer_list<ModalAnswerer::Answer> script = {},
                        std::function<void()> onPrompt = nullptr) {
        return run("refreshSlot", script, std::move(onPrompt));
    }

    const ProcessEntry& entry(std::size_t i) const { return *window.monitoredProcesses().at(i); }
    std::size_t entryCount() const { return window.monitoredProcesses().size(); }

    TemporaryDirectory directory;
    ProtocolServerFixture server{(directory / "device").string()};
    std::vector<std::unique_ptr<ChildProcess>> children;
    CPelk window{"/nonexistent/trayicon.png", makeControlDevice(server.socketPath())};
};

TEST_F(WindowMonitorTest, FirstPollAsksInListOrderAndSettlesEachBeforeTheNext) {
    const std::int32_t one = camUser("cam-one");
    const std::int32_t two = camUser("cam-two");
    const std::int32_t three = camUser("cam-three");
    window.show();

    std::vector<std::size_t> verdictsBeforePrompt;
    const QStringList asked = refresh({kAccept, kOk, kBlock, kNo, kAccept, kOk}, [&] {
        verdictsBeforePrompt.push_back(server.verdicts().size());
    });

    EXPECT_EQ(asked, (QStringList{"cam-one", "cam-two", "cam-three"}));
    EXPECT_EQ(verdictsBeforePrompt, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(server.verdicts(),
              (Verdicts{{one, Verdict::Allow}, {two, Verdict::Block}, {three, Verdict::Allow}}));
    ASSERT_EQ(entryCount(), 3u);
    const std::int32_t ids[] = {one, two, three};
    const std::int32_t statuses[] = {ProcessEntry::EntryAllowed, ProcessEntry::EntryBlocked,
                                     ProcessEntry::EntryAllowed};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entry(i).processId, ids[i]);
        EXPECT_EQ(entry(i).status, statuses[i]);
        EXPECT_EQ(entry(i).requestCount, 0u);
        EXPECT_FALSE(entry(i).changed);
    }
    EXPECT_EQ(window.monitoredEntryCount(), 3u);
    EXPECT_TRUE(killed(child(1)));
    EXPECT_FALSE(killed(child(0)));
    EXPECT_FALSE(killed(child(2)));
    // A settled verdict leaves the window hidden, whatever it was before.
    EXPECT_FALSE(window.isVisible());

    EXPECT_EQ(refresh(), QStringList{});
    EXPECT_EQ(server.verdicts().size(), 3u);
    EXPECT_EQ(entryCount(), 3u);
}

TEST_F(WindowMonitorTest, GrowingRequestCountsMarkActivity) {
    camUser("cam-one", 5);
    camUser("cam-two", 5);
    ASSERT_EQ(refresh({kAccept, kOk, kAccept, kOk}).size(), 2);
    // A new entry starts at 0; the driver's count is taken over from the next poll on.
    EXPECT_EQ(entry(0).requestCount, 0u);
    EXPECT_FALSE(window.monitoredActivityChanged());

    struct Step {
        std::uint32_t reported[2];
        std::uint32_t stored[2];
        bool changed[2];
        bool activity;
    };
    const Step steps[] = {
        {{5, 5}, {5, 5}, {true, true}, true},
        {{7, 5}, {7, 5}, {true, false}, true},
        {{7, 5}, {7, 5}, {false, false}, false},
        // A lower count is not taken over; activity comes from the other process alone.
        {{3, 6}, {7, 6}, {false, true}, true},
        {{3, 6}, {7, 6}, {false, false}, false},
        // Counts compare unsigned: past 2^31 is still growth.
        {{0x80000001u, 6}, {0x80000001u, 6}, {true, false}, true},
    };
    for (std::size_t s = 0; s < std::size(steps); ++s) {
        SCOPED_TRACE(s);
        const Step& step = steps[s];
        server.setRequestCount(0, step.reported[0]);
        server.setRequestCount(1, step.reported[1]);
        EXPECT_EQ(refresh(), QStringList{});
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(entry(i).requestCount, step.stored[i]) << "entry " << i;
            EXPECT_EQ(entry(i).changed, step.changed[i]) << "entry " << i;
        }
        EXPECT_EQ(window.monitoredActivityChanged(), step.activity);
    }
    EXPECT_EQ(server.verdicts().size(), 2u);
}

TEST_F(WindowMonitorTest, ShrunkListIsMatchedByProcessIdAndStrangersAtKnownPlacesAreIgnored) {
    const std::int32_t a = camUser("cam-a");
    const std::int32_t b = camUser("cam-b");
    const std::int32_t c = camUser("cam-c");
    ASSERT_EQ(refresh({kAccept, kOk, kAccept, kOk, kAccept, kOk}).size(), 3);

    // [a b c] becomes [c d]: c moves to position 0, d takes a position already seen.
    server.removeEntry(0);
    server.removeEntry(0);
    server.setRequestCount(0, 4);
    camUser("cam-d");
    EXPECT_EQ(refresh(), QStringList{});
    EXPECT_EQ(window.monitoredEntryCount(), 2u);
    ASSERT_EQ(entryCount(), 3u);
    EXPECT_EQ(entry(2).processId, c);
    EXPECT_EQ(entry(2).requestCount, 4u);
    EXPECT_TRUE(entry(2).changed);
    EXPECT_TRUE(window.monitoredActivityChanged());

    // Only a position past the last count is new.
    const std::int32_t e = camUser("cam-e");
    EXPECT_EQ(refresh({kAccept, kOk}), QStringList{"cam-e"});
    EXPECT_EQ(window.monitoredEntryCount(), 3u);
    EXPECT_EQ(entryCount(), 4u);
    EXPECT_EQ(entry(3).processId, e);
    // d was never asked about.
    EXPECT_EQ(
        server.verdicts(),
        (Verdicts{
            {a, Verdict::Allow}, {b, Verdict::Allow}, {c, Verdict::Allow}, {e, Verdict::Allow}}));
}

TEST_F(WindowMonitorTest, ProcessReportedAgainAfterTheListEmptiedGetsASecondEntry) {
    const std::int32_t a = camUser("cam-a");
    ASSERT_EQ(refresh({kAccept, kOk}).size(), 1);

    server.removeEntry(0);
    EXPECT_EQ(refresh(), QStringList{});
    EXPECT_EQ(window.monitoredEntryCount(), 0u);

    server.addEntry(a);
    EXPECT_EQ(refresh({kAccept, kOk}), QStringList{"cam-a"});
    ASSERT_EQ(entryCount(), 2u);
    EXPECT_EQ(entry(1).processId, a);
    EXPECT_EQ(server.verdicts(), (Verdicts{{a, Verdict::Allow}, {a, Verdict::Allow}}));

    // Matching by id finds the older entry.
    server.setRequestCount(0, 9);
    EXPECT_EQ(refresh(), QStringList{});
    EXPECT_EQ(entry(0).requestCount, 9u);
    EXPECT_TRUE(entry(0).changed);
    EXPECT_EQ(entry(1).requestCount, 0u);
    EXPECT_FALSE(entry(1).changed);
}

TEST_F(WindowMonitorTest, NewPositionWhoseReadFailsIsNeverAskedAbout) {
    const std::int32_t a = camUser("cam-a");
    const std::int32_t b = camUser("cam-b");
    const std::int32_t c = camUser("cam-c");
    // While the first prompt is open the driver drops c, so reading position 2 is refused.
    bool dropped = false;
    const QStringList asked = refresh({kAccept, kOk, kAccept, kOk}, [&] {
        if (!dropped) {
            server.removeEntry(2);
            dropped = true;
        }
    });
    EXPECT_EQ(asked, (QStringList{"cam-a", "cam-b"}));
    EXPECT_EQ(window.monitoredEntryCount(), 3u);

    // Back at the same position, c now counts as seen.
    server.addEntry(c);
    EXPECT_EQ(refresh(), QStringList{});
    EXPECT_EQ(entryCount(), 2u);
    EXPECT_EQ(server.verdicts(), (Verdicts{{a, Verdict::Allow}, {b, Verdict::Allow}}));
    EXPECT_FALSE(killed(child(2)));
}

TEST_F(WindowMonitorTest, ProcessWhoseNameCannotBeReadIsNotRecorded) {
    ChildProcess& gone = start("cam-gone");
    const std::int32_t goneId = gone.pid();
    gone.end();
    server.addEntry(goneId);
    const std::int32_t a = camUser("cam-a");

    EXPECT_EQ(refresh({kAccept, kOk}), QStringList{"cam-a"});
    ASSERT_EQ(entryCount(), 1u);
    EXPECT_EQ(entry(0).processId, a);
    EXPECT_EQ(window.monitoredEntryCount(), 2u);
    EXPECT_EQ(server.verdicts(), (Verdicts{{a, Verdict::Allow}}));
}

TEST_F(WindowMonitorTest, UnreachableDriverLeavesTheLastCountAsItWas) {
    camUser("cam-a");
    server.stop();
    EXPECT_EQ(refresh(), QStringList{});
    EXPECT_EQ(window.monitoredEntryCount(), 0u);
    EXPECT_EQ(entryCount(), 0u);

    server.start();
    EXPECT_EQ(refresh({kAccept, kOk}), QStringList{"cam-a"});
    server.setRequestCount(0, 3);
    EXPECT_EQ(refresh(), QStringList{});
    ASSERT_TRUE(window.monitoredActivityChanged());

    server.stop();
    camUser("cam-b");
    // First the open connection fails, then connecting does.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(refresh(), QStringList{});
        EXPECT_FALSE(window.monitoredActivityChanged());
        EXPECT_EQ(window.monitoredEntryCount(), 1u);
    }

    server.start();
    EXPECT_EQ(refresh({kAccept, kOk}), QStringList{"cam-b"});
    EXPECT_EQ(window.monitoredEntryCount(), 2u);
}

// The window has no such table of its own; tests put one there, as a form would.
QTableWidget* addEntryTable(QWidget* window, int rows, int currentRow) {
    auto* table = new QTableWidget(rows, 1, window);
    table->setObjectName("tableWidget");
    if (currentRow >= 0) {
        table->setCurrentCell(currentRow, 0);
    }
    return table;
}

TEST_F(WindowMonitorTest, RowActionsBlockAndEndOrPauseTheSelectedProcess) {
    const std::int32_t a = camUser("cam-a");
    const std::int32_t b = camUser("cam-b");
    ASSERT_EQ(refresh({kAccept, kOk, kAccept, kOk}).size(), 2);
    QTableWidget* table = addEntryTable(&window, 2, 1);

    invoke("blockSlot");
    EXPECT_EQ(server.verdictOf(b), Verdict::Block);
    EXPECT_EQ(entry(1).status, ProcessEntry::EntryBlocked);
    EXPECT_TRUE(killed(child(1)));

    table->setCurrentCell(0, 0);
    invoke("pauseSlot");
    EXPECT_EQ(server.verdictOf(a), Verdict::Pause);
    EXPECT_EQ(entry(0).status, ProcessEntry::EntryPaused);
    EXPECT_FALSE(killed(child(0)));
    EXPECT_EQ(server.verdicts().size(), 4u);
}

// A verdict names the entry where the driver lists the process now: an answer whose entry
// moved while the user thought is sent again after one more read, and a row's verdict goes
// to the process's entry as the driver lists it at the click, never to what took its place.
TEST_F(WindowMonitorTest, VerdictsGoToTheEntryWhereTheProcessIsListedNow) {
    const std::int32_t a = camUser("cam-a");
    const std::int32_t b = camUser("cam-b");
    const std::int32_t c = camUser("cam-c");
    const std::int32_t d = camUser("cam-d");
    int prompts = 0;
    // At c's prompt the driver forgets a: c moves from position 2 to 1, and d takes 2.
    EXPECT_EQ(refresh({kAccept, kOk, kAccept, kOk, kAccept, kOk},
                      [&] {
                          if (++prompts == 3) {
                              server.removeEntry(0);
                          }
                      }),
              (QStringList{"cam-a", "cam-b", "cam-c"}));
    const Verdicts answered{{a, Verdict::Allow}, {b, Verdict::Allow}, {c, Verdict::Allow}};
    EXPECT_EQ(server.verdicts(), answered);
    ASSERT_EQ(entryCount(), 3u);
    EXPECT_EQ(entry(2).status, ProcessEntry::EntryAllowed);

    // c's row: listed at position 1 now, where the monitor met it at 2.
    addEntryTable(&window, 3, 2);
    invoke("pauseSlot");
    Verdicts paused = answered;
    paused.emplace_back(c, Verdict::Pause);
    EXPECT_EQ(server.verdicts(), paused);
    EXPECT_EQ(entry(2).status, ProcessEntry::EntryPaused);
    EXPECT_EQ(server.verdictOf(d), Verdict::None);
}

TEST_F(WindowMonitorTest, ExplorerInAnyCaseIsPausedInsteadOfBlocked) {
    struct Case {
        const char* name;
        Verdict sent;
        std::int32_t status;
    };
    const Case cases[] = {
        {"explorer.exe", Verdict::Pause, ProcessEntry::EntryPaused},
        {"EXPLORER.EXE", Verdict::Pause, ProcessEntry::EntryPaused},
        {"Explorer.Exe", Verdict::Pause, ProcessEntry::EntryPaused},
        // Only the whole name counts.
        {"explorer.exe.old", Verdict::Block, ProcessEntry::EntryBlocked},
    };
    Verdicts expected;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::int32_t pid = camUser(c.name);
        expected.emplace_back(pid, c.sent);
        EXPECT_EQ(refresh({kBlock, kNo}), QStringList{c.name});
        EXPECT_EQ(server.verdicts(), expected);
        ASSERT_EQ(entryCount(), i + 1);
        EXPECT_EQ(entry(i).status, c.status);
        EXPECT_EQ(killed(child(i)), c.sent == Verdict::Block);
    }
}

TEST_F(WindowMonitorTest, RefusedOrUndeliveredBlockEndsNothing) {
    const std::int32_t a = camUser("cam-a");
    const std::int32_t b = camUser("cam-b");
    ASSERT_EQ(refresh({kAccept, kOk, kAccept, kOk}).size(), 2);
    const Verdicts allowed{{a, Verdict::Allow}, {b, Verdict::Allow}};

    // The driver no longer lists a and refuses the verdict.
    server.removeEntry(0);
    QTableWidget* table = addEntryTable(&window, 2, 0);
    invoke("blockSlot");
    // The driver is gone: the open connection fails, then connecting does.
    server.stop();
    table->setCurrentCell(1, 0);
    invoke("blockSlot");
    invoke("blockSlot");
    server.start();

    EXPECT_EQ(server.verdicts(), allowed);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entry(i).status, ProcessEntry::EntryAllowed);
        EXPECT_FALSE(killed(child(i)));
    }
}

TEST_F(WindowMonitorTest, RowActionsWithoutAValidRowDoNothing) {
    camUser("cam-a");
    ASSERT_EQ(refresh({kAccept, kOk}).size(), 1);
    // The window's own list tables are no "tableWidget", even with a row selected.
    for (const char* name : {"whitelist", "blacklist"}) {
        auto* list = window.findChild<QTableWidget*>(name);
        list->setRowCount(1);
        list->setCurrentCell(0, 0);
        ASSERT_EQ(list->currentRow(), 0);
    }

    struct Case {
        const char* name;
        int rows;        // -1: no table
        int currentRow;  // -1: none
    };
    const Case cases[] = {
        {"no table", -1, -1},
        {"no current row", 1, -1},
        {"row at the end", 2, 1},
        {"row past the end", 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QTableWidget> table;
        if (c.rows >= 0) {
            table.reset(addEntryTable(&window, c.rows, c.currentRow));
            ASSERT_EQ(table->currentRow(), c.currentRow);
        }
        invoke("blockSlot");
        invoke("pauseSlot");
    }
    EXPECT_EQ(server.verdicts(), (Verdicts{{child(0).pid(), Verdict::Allow}}));
    EXPECT_EQ(entry(0).status, ProcessEntry::EntryAllowed);
    EXPECT_FALSE(killed(child(0)));
}

TEST_F(WindowMonitorTest, TestSlotAsksAboutTheFirstEntryAndChangesNothing) {
    EXPECT_EQ(run("testSlot", {}), QStringList{});

    camUser("cam-a");
    camUser("cam-b");
    ASSERT_EQ(refresh({kAccept, kOk, kBlock, kNo}).size(), 2);
    const Verdicts before = server.verdicts();

    EXPECT_EQ(run("testSlot", {kAccept, kOk}), QStringList{"cam-a"});
    EXPECT_EQ(run("testSlot", {kBlock, kNo}), QStringList{"cam-a"});
    EXPECT_EQ(server.verdicts(), before);
    EXPECT_EQ(entry(0).status, ProcessEntry::EntryAllowed);
    EXPECT_EQ(entry(1).status, ProcessEntry::EntryBlocked);
    EXPECT_EQ(entryCount(), 2u);
    EXPECT_FALSE(killed(child(0)));
}

// The window's monitor walks the list as the controller's poll does: a driver that falls
// silent or out of step costs one wait, and nobody is asked about a bad answer. Positions
// the walk did not reach stay new for the next poll.
TEST_F(WindowMonitorTest, HostileDriverAnswersAskNothingAndLeaveTheRestForTheNextPoll) {
    using Bytes = ScriptedDriver::Bytes;
    const std::int32_t a = start("cam-a").pid();
    const auto echo = [](const FilterPacket& r, std::uint32_t result, std::uint32_t status) {
        return std::optional(ScriptedDriver::echo(r, result, status));
    };
    struct Case {
        const char* name;
        std::uint32_t count;
        ScriptedDriver::Script read;  // the answer to ReadEntry
        QStringList asked;
        std::uint32_t lastCount;
    };
    const Case cases[] = {
        {"silent after the count",
         3,
         [](const FilterPacket&) { return std::optional<Bytes>(); },
         {},
         0},
        {"answers another index",
         3,
         [&](const FilterPacket& r) {
             return std::optional(ScriptedDriver::message(
                 {r.command, 0, r.index + 1, static_cast<std::uint32_t>(a), 0, kStatusDone}));
         },
         {},
         0},
        {"short answer",
         3,
         [&](const FilterPacket& r) {
             Bytes bytes = *echo(r, static_cast<std::uint32_t>(a), kStatusDone);
             bytes.resize(16);
             return std::optional(bytes);
         },
         {},
         0},
        {"huge count, every read refused",
         4'000'000'000u,
         [&](const FilterPacket& r) { return echo(r, 0, kStatusRefused); },
         {},
         kMaxReadRefusalsInARow},
        {"silent after the first entry",
         3,
         [&](const FilterPacket& r) {
             return r.index == 0 ? echo(r, static_cast<std::uint32_t>(a), kStatusDone)
                                 : std::nullopt;
         },
         {"cam-a"},
         1},
    };
    server.stop();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPelk monitor{"/nonexistent/trayicon.png",
                      makeControlDevice(server.socketPath(), std::chrono::milliseconds(500))};
        ScriptedDriver driver(server.socketPath(), [&](const FilterPacket& r) {
            if (r.command == CountEntries) {
                return echo(r, c.count, kStatusDone);
            }
            return r.command == ReadEntry ? c.read(r) : echo(r, 0, kStatusDone);
        });
        ModalAnswerer answerer(c.asked.isEmpty()
                                   ? std::initializer_list<ModalAnswerer::Answer>{}
                                   : std::initializer_list<ModalAnswerer::Answer>{kAccept, kOk});
        PromptWatcher watcher(nullptr);
        EXPECT_TRUE(QMetaObject::invokeMethod(&monitor, "refreshSlot"));
        EXPECT_TRUE(answerer.finished());
        EXPECT_EQ(watcher.names(), c.asked);
        EXPECT_EQ(monitor.monitoredEntryCount(), c.lastCount);
        EXPECT_EQ(monitor.monitoredProcesses().size(), static_cast<std::size_t>(c.asked.size()));
        EXPECT_EQ(driver.connections(), 1);
    }
}

TEST(EndProcess, NeverSignalsZeroNegativeOrOwnId) {
    for (const std::int32_t pid :
         {0, -1, -static_cast<std::int32_t>(::getpid()), static_cast<std::int32_t>(::getpid())}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(endProcess(pid));
    }
    // Still here to tell.
    SUCCEED();
}

}  // namespace
