#pragma once

// Where the database's creation meets the file system: a new file under an unused name,
// and the step that gives it the database's name. Paths are UTF-8.

#include <filesystem>
#include <optional>
#include <string>

// Creates a new empty file in `folder` under an unused name that begins with `stem`, as open
// to the machine's users as a database SQLite creates there. Its path; nothing when it
// cannot be created, with the system's reason in `reason`.
std::optional<std::string> createUnusedFile(const std::filesystem::path& folder,
                                            const std::string& stem, std::string& reason);

// Gives the file at `from` the name `to`, unless a file has that name already: it never
// replaces one. False only when it fails for another reason, with the system's in `reason`.
bool publishFile(const std::string& from, const std::string& to, std::string& reason);

// Removes the name `path` if it is still there.
void discardFile(const std::string& path);
