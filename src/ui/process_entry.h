#pragma once

#include <QString>
#include <cstdint>

// One process seen by the window's own monitor of the driver.
struct ProcessEntry {
    enum Status : std::int32_t { EntryPaused = 0, EntryBlocked = 1, EntryAllowed = 2 };

    std::int32_t processId = 0;
    std::int32_t status = EntryPaused;  // the last verdict the driver accepted
    QString name;                       // executable base name, never empty
    std::uint32_t requestCount = 0;     // as the driver last reported it
    bool changed = false;               // the last poll saw requestCount grow
};
