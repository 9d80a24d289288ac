// What the History tab says of each kind of event.

#include "history_text.h"

#include <gtest/gtest.h>

#include "filter_packet.h"

namespace {

// A fixed lookup passed to historyWhat, so the expected texts do not depend on the accounts of the
// machine running the test.
QString nameOf(std::uint32_t user) {
    return user == 1000 ? QString("alice") : QString::number(user);
}

TEST(HistoryText, DurationsInTheirLargestUnits) {
    const struct {
        std::uint32_t ms;
        const char* text;
    } cases[] = {
        {0, "0.0 s"},
        {200, "0.2 s"},
        {999, "0.9 s"},
        {1000, "1 s"},
        {59'999, "59 s"},
        {65'000, "1 min 5 s"},
        {120'000, "2 min"},
        {3'600'000, "1 h"},
        {3'780'000, "1 h 3 min"},
        {90'061'000, "25 h 1 min"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(durationText(c.ms).toStdString(), c.text) << c.ms;
    }
}

TEST(HistoryText, EachEventSaysWhatHappenedAndWhoDecided) {
    const auto event = [](std::uint32_t kind, std::uint32_t value, std::uint32_t source = 0,
                          std::uint32_t actor = 0) {
        HistoryRecord record;
        record.kind = kind;
        record.value = value;
        record.source = source;
        record.actor = actor;
        return record;
    };
    const struct {
        HistoryRecord event;
        std::uint32_t ownUser;
        const char* text;
    } cases[] = {
        {event(HistoryRequest, 0), 1000, "asked for the camera"},
        {event(HistoryVerdict, Allow, kVerdictSourceList, 1000), 1000, "allowed (by list)"},
        {event(HistoryVerdict, Block, kVerdictSourcePrompt, 1000), 1000,
         "blocked (by your answer)"},
        {event(HistoryVerdict, Block, kVerdictSourcePrompt, 1000), 0,
         "blocked (by alice's answer)"},
        {event(HistoryVerdict, Pause, kVerdictSourceList, 0), 0, "paused (by list)"},
        {event(HistoryVerdict, Allow, kVerdictSourceUnsaid, 1000), 1000, "allowed"},
        {event(HistoryVerdict, Allow, kVerdictSourceUnsaid, 1000), 0, "allowed (by alice)"},
        {event(HistoryUse, 65'000), 1000, "used the camera for 1 min 5 s"},
        {event(HistoryUse, kUseGoingOn), 1000, "using the camera now"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(historyWhat(c.event, c.ownUser, &nameOf).toStdString(), c.text);
    }
}

// Both records carry the process id, so the first also shows that a known program path wins over
// it.
TEST(HistoryText, AProgramWithoutANameIsItsProcess) {
    HistoryRecord named;
    named.program = "/usr/bin/cheese";
    named.processId = 42;
    EXPECT_EQ(historyProgram(named).toStdString(), "/usr/bin/cheese");
    HistoryRecord unnamed;
    unnamed.processId = 42;
    EXPECT_EQ(historyProgram(unnamed).toStdString(), "process 42");
}

}  // namespace
