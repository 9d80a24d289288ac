/*
 * Runs one SQL statement from start to finish: prepare, bind the values in order, step through the
 * rows, finalize. The unique_ptr finalizes the statement on every way out after a successful
 * prepare. onRow gets the live statement, whose row is valid only during that call.
 */
#include "sql_statement.h"

#include <memory>

namespace {

struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

bool bind(sqlite3_stmt* statement, int position, const SqlValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the binding does not depend on the
        // value's lifetime.
        return sqlite3_bind_text(statement, position, text->data(), static_cast<int>(text->size()),
                                 SQLITE_TRANSIENT) == SQLITE_OK;
    }
    if (const auto* blob = std::get_if<SqlBlob>(&value)) {
        return sqlite3_bind_blob(statement, position, blob->bytes.data(),
                                 static_cast<int>(blob->bytes.size()),
                                 SQLITE_TRANSIENT) == SQLITE_OK;
    }
    return sqlite3_bind_int(statement, position, std::get<int>(value)) == SQLITE_OK;
}

}  // namespace

bool runStatement(sqlite3* database, const std::string& sql, const std::vector<SqlValue>& values,
                  const std::function<void(sqlite3_stmt*)>& onRow) {
    sqlite3_stmt* prepared = nullptr;
    // Only the first statement in the text is compiled; anything after its semicolon would not
    // run.
    if (sqlite3_prepare_v2(database, sql.data(), static_cast<int>(sql.size()), &prepared,
                           nullptr) != SQLITE_OK) {
        sqlite3_finalize(prepared);
        return false;
    }
    const Statement statement(prepared);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!bind(statement.get(), static_cast<int>(i) + 1, values[i])) {
            return false;
        }
    }
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        if (onRow) {
            onRow(statement.get());
        }
    }
    // An error can also end the loop after some rows, and onRow has then already handled those.
    return step == SQLITE_DONE;
}
