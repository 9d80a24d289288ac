/*
 * Checks how values travel between the database and the program: integers from text, records from
 * rows, and paths to and from their stored bytes. A path is normally stored as UTF-8 text, may
 * also be found in a Latin-1 form, and is a blob when its bytes are not valid UTF-8. The tables
 * tie the two directions together, since each stored form must decode to the path it came from.
 * The last test has two threads write through connections of their own and counts the rows
 * afterwards.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "database_location.h"
#include "process_record.h"
#include "program_text.h"
#include "sql_statement.h"
#include "start_gate.h"
#include "stored_text.h"
#include "temporary_directory.h"

namespace {

TEST(ParseInteger, ReadsLikeAtoiAndSaturates) {
    // Leading white space and one sign are accepted, and reading stops at the first other
    // character, so "3.9" gives 3 and "- 5" gives 0. Values out of range are clamped, where atoi
    // leaves the result undefined: "2147483648" becomes INT_MAX.
    const struct {
        const char* text;
        int value;
    } cases[] = {
        {"42", 42},
        {" \t\n\v\f\r42", 42},
        {"-17", -17},
        {"+8", 8},
        {"007", 7},
        {"12abc", 12},
        {"3.9", 3},
        {"-1 ", -1},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"- 5", 0},
        {"+-5", 0},
        {nullptr, 0},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"99999999999999999999999", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"-99999999999999999999999", INT_MIN},
    };
    for (const auto& c : cases) {
        // A null pointer must not be streamed as a C string, so it is named instead.
        EXPECT_EQ(parseInteger(c.text), c.value) << (c.text ? c.text : "(null)");
    }
}

TEST(RecordFromRow, TakesPathAndCountersByColumnPositionAndNullsAsEmpty) {
    // The order is that of the table: path, status, irpcount, procid, messagecount. The 7 occurs
    // once, so a shifted column would be noticed.
    const char* const row[5] = {"/usr/bin/cam", "1", "7", "-1", "1"};
    const ProcessRecord record = recordFromRow(row);
    EXPECT_EQ(record.path, "/usr/bin/cam");
    EXPECT_EQ(record.irpcount, 7);
    EXPECT_EQ(record.procid, -1);
    EXPECT_EQ(record.messagecount, 1);

    // The empty braces make all five pointers null.
    const char* const nulls[5] = {};
    const ProcessRecord empty = recordFromRow(nulls);
    EXPECT_TRUE(empty.path.isEmpty());
    EXPECT_EQ(empty.irpcount, 0);
    EXPECT_EQ(empty.procid, 0);
    EXPECT_EQ(empty.messagecount, 0);
}

TEST(DecodeStoredText, ReadsUtf8AndFallsBackToLatin1ForInvalidUtf8) {
    // Some literals are split before an "e" because a hexadecimal escape takes in as many hex
    // digits as follow it, and "e" is one.
    const struct {
        const char* bytes;
        QString text;
    } cases[] = {
        {"/usr/bin/app", "/usr/bin/app"},
        {"/opt/Gr\xC3\xB6\xC3\x9F"
         "e",
         "/opt/Größe"},
        {"/opt/\xE3\x82\xAB\xE3\x83\xA1\xE3\x83\xA9/app", "/opt/カメラ/app"},
        // Written by an older version as Latin-1.
        {"/opt/Gr\xF6\xDF"
         "e",
         "/opt/Größe"},
        // A multi-byte sequence cut short at the end, an overlong form, a surrogate.
        {"/opt/caf\xC3", "/opt/cafÃ"},
        {"/\xC0\xAF", "/À¯"},
        {"/\xED\xA0\x80", "/í\u00A0\u0080"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeStoredText(c.bytes), c.text) << c.bytes;
    }
    // Checked apart from the table, because QString compares a null string and an empty one as
    // equal.
    EXPECT_TRUE(decodeStoredText(nullptr).isNull());
}

TEST(StoredForms, AreUtf8AndTheLatin1FormAnOlderVersionWouldHaveWritten) {
    const struct {
        QString text;
        // The order counts: the first form is the one written now, a second is only looked for.
        std::vector<QByteArray> forms;
    } cases[] = {
        {"/usr/bin/app", {"/usr/bin/app"}},
        {"/opt/Größe",
         {"/opt/Gr\xC3\xB6\xC3\x9F"
          "e",
          "/opt/Gr\xF6\xDF"
          "e"}},
        // No Latin-1 form: "?" would stand for every other letter.
        {"/opt/カメラ/app", {"/opt/\xE3\x82\xAB\xE3\x83\xA1\xE3\x83\xA9/app"}},
        // Its Latin-1 bytes are the UTF-8 of "/é", another program's path.
        {"/Ã©", {"/\xC3\x83\xC2\xA9"}},
        // A path whose bytes are not UTF-8: those bytes alone, never a Latin-1 reading.
        {programText("/opt/Gr\xF6\xDF"
                     "e"),
         {"/opt/Gr\xF6\xDF"
          "e"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(storedForms(c.text), c.forms);
        // Decides how the forms are read back and whether the values are bound as blobs or as
        // text; SQLite never treats a blob and a text as equal, even with the same bytes.
        const bool blob = holdsRawBytes(c.text);
        for (const QByteArray& form : storedForms(c.text)) {
            EXPECT_EQ(decodeStoredValue(form.constData(), static_cast<int>(form.size()), blob),
                      c.text);
        }
        std::vector<SqlValue> values;
        // Built from the expected forms, not from storedForms, so an error there cannot hide
        // itself.
        for (const QByteArray& form : c.forms) {
            values.push_back(blob ? SqlValue(SqlBlob{form.toStdString()})
                                  : SqlValue(form.toStdString()));
        }
        EXPECT_EQ(storedFormValues(c.text), values);
        EXPECT_EQ(storedValue(c.text), values.front());
        EXPECT_EQ(encodeStoredText(c.text), c.forms.front());
    }
}

TEST(RunStatement, TwoConnectionsWritingAtOnceLoseNothing) {
    TemporaryDirectory directory;
    ASSERT_TRUE(createDatabase(directory.path().string()));
    const std::string file = databasePath(directory.path().string());
    constexpr int kRowsEach = 100;

    StartGate start(2);
    // Counted atomically, since both threads may add to it.
    std::atomic<int> failures{0};
    std::vector<std::thread> instances;
    for (int instance = 0; instance < 2; ++instance) {
        // The number is captured by value because the loop changes its own variable while the
        // thread runs.
        instances.emplace_back([&, instance] {
            // Opened the way the controller opens its long-lived connection.
            sqlite3* connection = nullptr;
            if (sqlite3_open(file.c_str(), &connection) != SQLITE_OK) {
                ++failures;
            }
            // SQLite admits one writer at a time. With this timeout a connection that finds the
            // database locked retries for a while; without it the insert would fail at once as
            // busy.
            sqlite3_busy_timeout(connection, kBusyTimeoutMs);
            start.arrive_and_wait();
            for (int i = 0; i < kRowsEach; ++i) {
                // The instance number keeps the two threads' paths apart, and the common beginning
                // lets the final query count both sets and skip the default rows.
                const std::string path =
                    "/instance" + std::to_string(instance) + "/app" + std::to_string(i);
                if (!runStatement(connection, "insert into tblprocess values(?,1,0,?,0);",
                                  {path, i}, nullptr)) {
                    ++failures;
                }
            }
            sqlite3_close(connection);
        });
    }
    for (auto& instance : instances) {
        instance.join();
    }

    EXPECT_EQ(failures, 0);
    sqlite3* connection = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &connection), SQLITE_OK);
    // No count can be -1, so a callback that never ran would be noticed.
    int count = -1;
    EXPECT_TRUE(runStatement(connection, "select count(*) from tblprocess where path like ?;",
                             {std::string("/instance%")},
                             [&](sqlite3_stmt* row) { count = sqlite3_column_int(row, 0); }));
    sqlite3_close(connection);
    // Two threads with 100 inserts each must leave 200 rows.
    EXPECT_EQ(count, 2 * kRowsEach);
}

}  // namespace
