#pragma once

// What the History tab says of an event of the driver's history, in words.

#include <QString>
#include <cstdint>
#include <optional>

#include "driver_activity.h"

// How long a use lasted: "0.2 s", "5 s", "1 min 5 s", "2 h 3 min".
QString durationText(std::uint32_t milliseconds);

// What happened: "asked for the camera", "allowed (by list)", "blocked (by your answer)",
// "used the camera for 1 min 5 s", "using the camera now". ownUser: whose answers are "yours";
// userName names any other user.
QString historyWhat(const HistoryRecord& event, std::optional<std::uint32_t> ownUser,
                    QString (*userName)(std::uint32_t));

// The program as the driver named it, or its process when it could not.
QString historyProgram(const HistoryRecord& event);
