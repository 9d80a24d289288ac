/*
 * Exercises ProgramLists against a real database file: loading the two lists, looking records up,
 * inserting, updating and deleting them, and the installation state. The lists in memory are
 * filled by loadLists, so tests that change the file and then look at the lists load them again.
 * What was really written is checked past the object, through plain SQL rows or a second
 * ProgramLists on the same folder. Failures are expected as false results, with the reason in
 * lastError.
 */
#include "program_lists.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QStringList>
#include <string>
#include <vector>

#include "database_location.h"
#include "database_rows.h"
#include "program_text.h"
#include "temporary_directory.h"

namespace {

// Keeps the list's order, so comparing the result also checks the order in which records were
// loaded.
QStringList pathsOf(const ProgramLists::RecordList& list) {
    QStringList paths;
    for (const auto& record : list) {
        paths << record->path;
    }
    return paths;
}

// A database in a data folder of its own, and a second connection to it, as another
// program would hold.
class ProgramListsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(lists.createDatabase()); }

    std::string file() const { return databasePath(directory.path().string()); }
    std::vector<std::string> rows(const char* sql) const { return rowsOf(file(), sql); }
    void sideExec(const std::string& sql) const {
        sqlite3* connection = nullptr;
        sqlite3_open(file().c_str(), &connection);
        // A failed assertion here leaves only this helper; the test that called it is marked as
        // failed but goes on.
        ASSERT_EQ(sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(connection);
        sqlite3_close(connection);
    }

    // Declared before lists, whose initialiser reads its path. Members are destroyed in reverse,
    // so the folder also outlives the lists.
    TemporaryDirectory directory;
    ProgramLists lists{directory.path().string()};
};

TEST_F(ProgramListsTest, LoadsBothListsAndLooksUpTheFirstRecordOfAPath) {
    ASSERT_TRUE(lists.loadLists());
    // The split follows the status column of the default rows: prc1, prc4 and prc5 have 1, prc2
    // and prc3 have 0.
    EXPECT_EQ(pathsOf(lists.whiteListRecords()), QStringList({"prc1", "prc4", "prc5"}));
    EXPECT_EQ(pathsOf(lists.blackListRecords()), QStringList({"prc2", "prc3"}));

    // A program on both lists: the allowed record is the one found.
    ASSERT_TRUE(lists.insertBlackListRecord("/usr/bin/both", 0, 7));
    ASSERT_TRUE(lists.insertWhiteListRecord("/usr/bin/both", 0, 8));
    ASSERT_TRUE(lists.loadLists());
    EXPECT_TRUE(lists.isInWhiteList("/usr/bin/both"));
    EXPECT_TRUE(lists.isInBlackList("/usr/bin/both"));
    ASSERT_NE(lists.findRecord("/usr/bin/both"), nullptr);
    EXPECT_EQ(lists.findRecord("/usr/bin/both")->procid, 8);
    EXPECT_EQ(lists.findRecord("/usr/bin/none"), nullptr);
    EXPECT_FALSE(lists.isInWhiteList("/usr/bin/none"));
}

TEST_F(ProgramListsTest, EveryKindOfPathRoundTripsThroughAnotherConnection) {
    // A path with both kinds of quote, one beyond ASCII and one whose bytes are not valid UTF-8.
    const QString paths[] = {
        "/opt/it's \"quoted\"/cam",
        QString::fromUtf8("/opt/kamera/\xc3\xa4\xe6\x97\xa5"),
        programText("/opt/bad\xff\xfe"
                    "name"),
    };
    for (const QString& path : paths) {
        SCOPED_TRACE(path.toStdString());
        ASSERT_TRUE(lists.insertWhiteListRecord(path, 0, 41));
        ASSERT_TRUE(lists.updateProcId(path, 42));
        ASSERT_TRUE(lists.updateMessageCount(path, 1));
        // A new object has nothing in memory, so what it finds must have come from the file.
        ProgramLists again(directory.path().string());
        ASSERT_TRUE(again.loadLists());
        ASSERT_NE(again.findRecord(path), nullptr);
        EXPECT_EQ(again.findRecord(path)->path, path);
        EXPECT_EQ(again.findRecord(path)->procid, 42);
        EXPECT_EQ(again.messageCountOf(path), 1);

        ASSERT_TRUE(again.deleteWhiteListRecord(path));
        // The deletion went through the other object, so this one has to load again before the
        // record disappears from it.
        ASSERT_TRUE(lists.loadLists());
        EXPECT_EQ(lists.findRecord(path), nullptr);
    }
}

TEST_F(ProgramListsTest, UpdatesAreWrittenAllOrNone) {
    ASSERT_TRUE(lists.insertWhiteListRecord("/usr/bin/a", 0, 1));
    ASSERT_TRUE(lists.insertWhiteListRecord("/usr/bin/b", 0, 1));
    ASSERT_TRUE(lists.loadLists());
    // Another program's rule refuses the second row's update.
    sideExec(
        "CREATE TRIGGER refuse BEFORE UPDATE ON tblprocess WHEN new.procid = 13 "
        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");

    // The first update alone would succeed and set 12. As the trigger refuses 13 for the second,
    // the first has to be undone as well, and both rows keep procid 1.
    EXPECT_FALSE(lists.writeUpdates({{"/usr/bin/a", 12, true}, {"/usr/bin/b", 13, false}}));
    EXPECT_EQ(lists.lastError(), "refused by the test");
    // The pattern leaves out the default rows, whose paths do not begin with a slash.
    EXPECT_EQ(rows("select path, procid, messagecount from tblprocess where path like '/%';"),
              (std::vector<std::string>{"/usr/bin/a|1|0", "/usr/bin/b|1|0"}));
    // A value that was rolled back must not be remembered as written.
    EXPECT_FALSE(lists.writtenProcId("/usr/bin/a"));

    sideExec("DROP TRIGGER refuse;");
    EXPECT_TRUE(lists.writeUpdates({{"/usr/bin/a", 12, true}, {"/usr/bin/b", 13, false}}));
    // The flag decides the message count: true gives 1 for the first program, false leaves 0 for
    // the second.
    EXPECT_EQ(rows("select path, procid, messagecount from tblprocess where path like '/%';"),
              (std::vector<std::string>{"/usr/bin/a|12|1", "/usr/bin/b|13|0"}));
    EXPECT_EQ(lists.writtenProcId("/usr/bin/a"), 12);
    EXPECT_TRUE(lists.lastError().empty());
}

TEST(ProgramLists, WithoutADataFolderEveryStatementFailsAndSaysWhy) {
    ProgramLists lists{std::string()};
    EXPECT_FALSE(lists.createDatabase());
    EXPECT_FALSE(lists.loadLists());
    EXPECT_FALSE(lists.insertWhiteListRecord("/usr/bin/cam", 0, 1));
    EXPECT_EQ(lists.lastError(), "there is no data folder for the database");
    EXPECT_TRUE(lists.whiteListRecords().empty());
    // The status cannot be read here, and the result is the same 0 as for a database not yet
    // marked as installed.
    EXPECT_EQ(lists.readInstallStatus(), 0);
}

TEST_F(ProgramListsTest, InstallationStateIsReadAndWritten) {
    EXPECT_EQ(lists.readInstallStatus(), 0);
    EXPECT_TRUE(lists.markInstalled());
    // Read through a new object, to show that the mark is in the file.
    EXPECT_EQ(ProgramLists(directory.path().string()).readInstallStatus(), 1);
}

}  // namespace
