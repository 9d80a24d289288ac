// camwarden's activity against drivers whose answers the test writes, the controller on a
// thread of its own as in the program: a driver that tells of a use has it shown in the tray and
// listed in the History tab; one that refuses CountUses (the Windows driver, an older tarqd)
// offers no activity, and the window shows none and says so in the tab.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QTabWidget>
#include <chrono>
#include <cstring>
#include <functional>

#include "controller_fixture.h"
#include "event_loop_wait.h"
#include "main_window_layout.h"
#include "scripted_driver.h"

namespace {

using Bytes = ScriptedDriver::Bytes;

// A done answer echoing the request, with record words and the two texts after them.
Bytes recordAnswer(const FilterPacket& request, std::uint32_t result, std::uint32_t requestCount,
                   const std::vector<std::uint32_t>& words, const std::string& program,
                   const std::string& camera) {
    Bytes message = ScriptedDriver::message(
        {request.command, request.processId, request.index, result, requestCount, kStatusDone});
    const std::string texts = program + '\0' + camera + '\0';
    const std::size_t at = message.size();
    message.resize(at + 4 * words.size() + texts.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        writeWord(message.data() + at, i, words[i]);
    }
    std::memcpy(message.data() + at + 4 * words.size(), texts.data(), texts.size());
    return message;
}

// A driver that guards one camera, lists nothing and pushes no events; with activity, one
// process of user 1000 has used /dev/video0 since a minute ago, and that is its whole history.
ScriptedDriver::Script driverScript(bool offersActivity) {
    const auto began = QDateTime::currentMSecsSinceEpoch() - 60'000;
    const auto low = static_cast<std::uint32_t>(began);
    const auto high = static_cast<std::uint32_t>(static_cast<std::uint64_t>(began) >> 32);
    return [=](const FilterPacket& r) -> std::optional<Bytes> {
        switch (r.command) {
            case CountGuardedDevices:
                return ScriptedDriver::message(
                    {r.command, r.processId, r.index, 1, 1, kStatusDone});
            case Subscribe:
                return ScriptedDriver::echo(r, 0, kStatusRefused);
            case CountUses:
                return offersActivity ? ScriptedDriver::echo(r, 1, kStatusDone)
                                      : ScriptedDriver::echo(r, 0, kStatusRefused);
            case ReadUse:
                if (offersActivity && r.index == 0) {
                    return recordAnswer(r, 4242, 1000, {low, high}, "/usr/bin/cheese",
                                        "/dev/video0");
                }
                return ScriptedDriver::echo(r, 0, kStatusRefused);
            case ReadHistory:
                if (offersActivity && r.index == 0) {
                    return recordAnswer(r, 4242, 1000,
                                        {7, 0, low, high, HistoryUse, kUseGoingOn, 0, 0},
                                        "/usr/bin/cheese", "/dev/video0");
                }
                return ScriptedDriver::echo(r, 0, kStatusRefused);
            default:
                return ScriptedDriver::echo(r, 0, kStatusDone);
        }
    };
}

TEST(CameraActivity, ShownAsTheDriverTellsAndNotAtAllByADriverWithoutActivity) {
    for (const bool offersActivity : {true, false}) {
        SCOPED_TRACE(offersActivity ? "with activity" : "without activity");
        ControllerFixture f{kTransferTimeout, ControllerFixture::Wiring::ownThread};
        ScriptedDriver driver(f.devicePath(), driverScript(offersActivity),
                              ScriptedDriver::Serving::atOnce);
        f.onController([](CAccessController& access) { access.watchDriver(); });
        f.window->show();
        f.window->findChild<QTabWidget*>("tabWidget")
            ->setCurrentIndex(MainWindowLayout::kHistoryTab);
        auto* note = f.window->findChild<QLabel*>("historyNote");

        if (offersActivity) {
            EXPECT_TRUE(runUntil([&] {
                return f.window->trayShowsCameraInUse() &&
                       f.window->trayStatus().endsWith("\ncheese uses /dev/video0");
            })) << f.window->trayStatus().toStdString();
            EXPECT_TRUE(runUntil([&] { return f.window->historyRows().size() == 2; }));
            const std::vector<QStringList> rows = f.window->historyRows();
            ASSERT_EQ(rows.size(), 2u);
            EXPECT_EQ(rows[1].mid(1, 3),
                      QStringList({"/usr/bin/cheese", "using the camera now", "/dev/video0"}));
            EXPECT_TRUE(note->isHidden());
            continue;
        }
        EXPECT_TRUE(runUntil([&] {
            return !note->isHidden() && note->text() == "This camera guard keeps no history.";
        })) << note->text().toStdString();
        EXPECT_TRUE(runUntil([&] {
            return f.window->trayStatus() == "camwarden: You are protected";
        })) << f.window->trayStatus().toStdString();
        EXPECT_FALSE(f.window->trayShowsCameraInUse());
        EXPECT_EQ(f.window->historyRows().size(), 1u) << "the header alone";
    }
}

}  // namespace
