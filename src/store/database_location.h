#pragma once

#include <string>

// Where the database lives, and its creation. `baseFolder` is the machine-wide data folder
// (machineDataFolder()); empty when it cannot be resolved.

inline constexpr const char* kDataFolderName = "morvane";
inline constexpr const char* kDatabaseFileName = "morvane.db";
// Every user of the machine shares the file and two instances may run at once: a
// connection waits this long for another's lock instead of failing.
inline constexpr int kBusyTimeoutMs = 5000;

// The database file's full path, or empty when there is no base folder.
std::string databasePath(const std::string& baseFolder);

// Makes sure the database file exists: an existing file is used as it is; a missing one
// is built under a temporary name and only then given its name, so a file that carries
// the name always holds the whole creation script. False when it does not exist after.
bool createDatabase(const std::string& baseFolder);

// Row callback of sqlite3_exec: prints "name = value" lines and a blank line.
int printRow(void* unused, int columnCount, char** values, char** names);
