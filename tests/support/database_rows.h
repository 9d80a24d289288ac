#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Every row of a query on an SQLite file, its columns joined with "|" (NULL as "NULL");
// opened read-only so that looking cannot change the file. Empty when it cannot be opened.
std::vector<std::string> rowsOf(const std::filesystem::path& file, const char* sql);
