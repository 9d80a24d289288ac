#pragma once

#include <sqlite3.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

// A value bound to a statement parameter: text (UTF-8) or an integer.
using SqlValue = std::variant<std::string, int>;

// Prepares `sql`, binds `values` in order and steps through it, calling onRow for each
// result row. True only when the statement ran to its end; false when it could not be
// prepared or bound, or a step failed (rows handled before that stay handled).
bool runStatement(sqlite3* database, const std::string& sql, const std::vector<SqlValue>& values,
                  const std::function<void(sqlite3_stmt*)>& onRow);
