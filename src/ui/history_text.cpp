/*
 * Puts one history record into words for display. historyWhat chooses by the kind of event,
 * leaving verdicts to verdictText and the length of a finished use to durationText. Kinds and
 * verdict values it does not know are shown by number instead of being dropped.
 */
#include "history_text.h"

#include "filter_packet.h"

// Integer division cuts off at each step and at most two units are shown: 250 ms gives "0.2 s",
// 65,000 ms gives "1 min 5 s", and 3,725,000 ms gives "1 h 2 min", without the last 5 seconds.
QString durationText(std::uint32_t milliseconds) {
    if (milliseconds < 1000) {
        return QString("0.%1 s").arg(milliseconds / 100);
    }
    const std::uint32_t seconds = milliseconds / 1000;
    if (seconds < 60) {
        return QString("%1 s").arg(seconds);
    }
    if (seconds < 3600) {
        return seconds % 60 == 0 ? QString("%1 min").arg(seconds / 60)
                                 : QString("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
    }
    const std::uint32_t minutes = seconds / 60;
    return minutes % 60 == 0 ? QString("%1 h").arg(minutes / 60)
                             : QString("%1 h %2 min").arg(minutes / 60).arg(minutes % 60);
}

namespace {

QString verdictText(const HistoryRecord& event, std::optional<std::uint32_t> ownUser,
                    QString (*userName)(std::uint32_t)) {
    const QString verdict = event.value == Allow   ? "allowed"
                            : event.value == Block ? "blocked"
                            : event.value == Pause ? "paused"
                                                   : QString("verdict %1").arg(event.value);
    // An empty ownUser equals no actor, so answers are then credited by name through userName.
    const bool yours = ownUser == event.actor;
    switch (event.source) {
        case kVerdictSourceList:
            return verdict + " (by list)";
        case kVerdictSourcePrompt:
            return verdict + (yours ? QString(" (by your answer)")
                                    : QString(" (by %1's answer)").arg(userName(event.actor)));
        default:
            // Given by an older client, which did not say how.
            return yours ? verdict : verdict + QString(" (by %1)").arg(userName(event.actor));
    }
}

}  // namespace

QString historyWhat(const HistoryRecord& event, std::optional<std::uint32_t> ownUser,
                    QString (*userName)(std::uint32_t)) {
    switch (event.kind) {
        case HistoryRequest:
            return "asked for the camera";
        case HistoryVerdict:
            return verdictText(event, ownUser, userName);
        case HistoryUse:
            // kUseGoingOn is a marker kept in the same field as the duration, so it must be tested
            // before the value is read as milliseconds.
            return event.value == kUseGoingOn ? QString("using the camera now")
                                              : "used the camera for " + durationText(event.value);
        default:
            return QString("event of kind %1").arg(event.kind);
    }
}

QString historyProgram(const HistoryRecord& event) {
    // An empty program name falls back to the process number.
    return event.program.empty() ? QString("process %1").arg(event.processId)
                                 : QString::fromStdString(event.program);
}
