// camwarden against drivers that answer slowly, wrongly or not at all, with its controller on a
// thread of its own as in the program: the window's event loop keeps turning through a whole
// click, nothing is decided on a bad answer, and the status says NOT protected after a failed
// walk until a walk succeeds.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <ostream>
#include <thread>

#include "controller_fixture.h"
#include "modal_answerer.h"
#include "scripted_driver.h"

namespace {

using namespace std::chrono_literals;
using Bytes = ScriptedDriver::Bytes;
using Clock = std::chrono::steady_clock;

// The longest time between two ticks of a 50 ms timer while it runs.
class TickGaps {
public:
    TickGaps() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const Clock::time_point now = Clock::now();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
        });
        timer_.start(50);
    }
    Clock::duration longest() {
        timer_.stop();
        return std::max(longest_, Clock::now() - last_);
    }

private:
    QTimer timer_;
    Clock::time_point last_ = Clock::now();
    Clock::duration longest_{};
};

// A driver that guards one camera, lists nothing and pushes no events.
std::optional<Bytes> honest(const FilterPacket& r) {
    switch (r.command) {
        case CountGuardedDevices:
            return ScriptedDriver::message({r.command, r.processId, r.index, 1, 1, kStatusDone});
        case Subscribe:
            return ScriptedDriver::echo(r, 0, kStatusRefused);
        default:
            return ScriptedDriver::echo(r, 0, kStatusDone);
    }
}

// As honest, but with one entry on the list, whose reading the case spoils.
std::optional<Bytes> oneEntry(const FilterPacket& r) {
    return r.command == CountEntries ? ScriptedDriver::echo(r, 1, kStatusDone) : honest(r);
}

struct HostileCase {
    const char* name;
    ScriptedDriver::Script answer;
};

void PrintTo(const HostileCase& hostile, std::ostream* out) {
    *out << hostile.name;
}

class ControllerThreadTest : public ::testing::TestWithParam<HostileCase> {
protected:
    void SetUp() override {
        f.onController([](CAccessController& access) { access.openStore(); });
        f.execute("update tblapplication set installstatus=1;");
    }

    void click() {
        f.window->findChild<QPushButton*>("testButton")->click();
        f.settle();
    }
    QString statusLine() const { return f.window->findChild<QLabel*>("label_4")->text(); }

    ControllerFixture f{kTransferTimeout, ControllerFixture::Wiring::ownThread};
};

TEST_P(ControllerThreadTest, WindowKeepsTurningAndNothingIsDecidedOnBadAnswers) {
    std::atomic<bool> mended = false;
    ScriptedDriver driver(
        f.devicePath(),
        [&](const FilterPacket& r) { return mended ? oneEntry(r) : GetParam().answer(r); },
        ScriptedDriver::Serving::atOnce);
    ModalAnswerer nobody({});
    f.onController([](CAccessController& access) { access.watchDriver(); });

    TickGaps gaps;
    click();
    // Far less than any time-out of the driver's: the window never waited for one.
    EXPECT_LT(gaps.longest(), 200ms);
    for (const std::uint32_t command : driver.commands()) {
        EXPECT_TRUE(command != Allow && command != Block && command != Pause) << command;
    }
    EXPECT_TRUE(nobody.seen().isEmpty()) << nobody.seen().join(", ").toStdString();
    EXPECT_EQ(statusLine(), "Webcam is currently NOT protected.");

    // The watch's own questions, answered or not, do not make the failed walk good.
    QEventLoop wait;
    QTimer::singleShot(1200ms, &wait, &QEventLoop::quit);
    wait.exec();
    EXPECT_EQ(statusLine(), "Webcam is currently NOT protected.");

    // Until a walk succeeds.
    mended = true;
    click();
    EXPECT_EQ(statusLine(), "You are protected");
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, ControllerThreadTest,
    ::testing::Values(
        HostileCase{"Silent", [](const FilterPacket&) -> std::optional<Bytes> { return {}; }},
        HostileCase{"SilentAfterCountEntries",
                    [](const FilterPacket& r) -> std::optional<Bytes> {
                        if (r.command == ReadEntry) {
                            return {};
                        }
                        return oneEntry(r);
                    }},
        HostileCase{"SlowAnswers",
                    [](const FilterPacket& r) {
                        std::this_thread::sleep_for(4s);
                        return oneEntry(r);
                    }},
        HostileCase{"WrongEcho",
                    [](const FilterPacket& r) {
                        if (r.command == ReadEntry) {
                            return std::optional(ScriptedDriver::message(
                                {CountEntries, r.processId, r.index, 1, 0, kStatusDone}));
                        }
                        return oneEntry(r);
                    }}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

}  // namespace
