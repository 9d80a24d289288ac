#pragma once

#include <sqlite3.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

// Bytes bound as a BLOB.
struct SqlBlob {
    std::string bytes;
    bool operator==(const SqlBlob&) const = default;
};

// A value bound to a statement parameter: text (UTF-8), an integer, or a BLOB.
using SqlValue = std::variant<std::string, int, SqlBlob>;

// Prepares `sql`, binds `values` in order and steps through it, calling onRow for each
// result row. True only when the statement ran to its end; false when it could not be
// prepared or bound, or a step failed (rows handled before that stay handled).
bool runStatement(sqlite3* database, const std::string& sql, const std::vector<SqlValue>& values,
                  const std::function<void(sqlite3_stmt*)>& onRow);
