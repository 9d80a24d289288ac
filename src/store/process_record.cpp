/*
 * Turns tblprocess rows into ProcessRecord values. recordFromStatement collects the column texts,
 * lets recordFromRow convert them, and then replaces the path with one decoded by its stored type.
 * Missing or NULL number columns become 0 through parseInteger.
 */
#include "process_record.h"

#include <cctype>
#include <climits>

#include "stored_text.h"

int parseInteger(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
        ++text;
    }
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') {
        ++text;
    }
    long long value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        value = value * 10 + (*text - '0');
        // Held at 2147483648, one above INT_MAX, so that the negative limit still fits:
        // "-2147483648" comes out exact, while "99999999999" ends as 2147483647.
        if (value > static_cast<long long>(INT_MAX) + 1) {
            value = static_cast<long long>(INT_MAX) + 1;
        }
    }
    if (negative) {
        value = -value;
    }
    if (value > INT_MAX) {
        return INT_MAX;
    }
    return static_cast<int>(value);
}

ProcessRecord recordFromRow(const char* const columns[5]) {
    ProcessRecord record;
    record.path = decodeStoredText(columns[0]);
    record.irpcount = parseInteger(columns[2]);
    record.procid = parseInteger(columns[3]);
    record.messagecount = parseInteger(columns[4]);
    return record;
}

ProcessRecord recordFromStatement(sqlite3_stmt* row) {
    const int columnCount = sqlite3_column_count(row);
    const auto column = [&](int i) {
        return i < columnCount ? reinterpret_cast<const char*>(sqlite3_column_text(row, i))
                               : nullptr;
    };
    // The path is left null here because it is read below, where a BLOB and a text are told apart.
    const char* const columns[5] = {nullptr, column(1), column(2), column(3), column(4)};
    ProcessRecord record = recordFromRow(columns);
    if (columnCount > 0) {
        const bool blob = sqlite3_column_type(row, 0) == SQLITE_BLOB;
        // The bytes first, then their size: the order SQLite asks for.
        const auto* path = blob ? static_cast<const char*>(sqlite3_column_blob(row, 0))
                                : reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
        record.path = decodeStoredValue(path, sqlite3_column_bytes(row, 0), blob);
    }
    return record;
}
