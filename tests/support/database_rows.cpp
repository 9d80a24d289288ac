/*
 * Runs one SQL text on a database file through a short-lived connection, with a callback turning
 * each result row into a string in the caller's vector.
 */
#include "database_rows.h"

#include <sqlite3.h>

std::vector<std::string> rowsOf(const std::filesystem::path& file, const char* sql) {
    std::vector<std::string> rows;
    sqlite3* connection = nullptr;
    if (sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_exec(
            connection, sql,
            [](void* out, int count, char** values, char**) {
                std::string row;
                for (int i = 0; i < count; ++i) {
                    row += (i > 0 ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
                }
                static_cast<std::vector<std::string>*>(out)->push_back(row);
                return 0;
            },
            &rows, nullptr);
    }
    // A failed open can still leave a handle to release, and closing null does nothing.
    sqlite3_close(connection);
    return rows;
}
