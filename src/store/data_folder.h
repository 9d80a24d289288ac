#pragma once

#include <string>

// The machine-wide application-data folder shared by every user; empty when it cannot
// be resolved.
std::string machineDataFolder();
