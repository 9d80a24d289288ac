#pragma once

// A user's name for the window, by the user id the driver gives; the number where the system
// has no name for it.

#include <QString>
#include <cstdint>

QString userName(std::uint32_t user);
