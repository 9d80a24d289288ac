#include "database_location.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temporary_directory.h"

namespace {

namespace fs = std::filesystem;

std::string readBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

std::set<std::string> entriesOf(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Every row of a query, its columns joined with "|"; opened read-only so that looking
// cannot change the file.
std::vector<std::string> rowsOf(const fs::path& file, const char* sql) {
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
    sqlite3_close(connection);
    return rows;
}

// A file's permission bits in octal, as ls would show them.
std::string permissionsOf(const fs::path& file) {
    std::ostringstream text;
    text << std::oct << static_cast<unsigned>(fs::status(file).permissions());
    return text.str();
}

void expectNewDatabase(const fs::path& file) {
    EXPECT_EQ(rowsOf(file, "select type, name, sql from sqlite_master order by rowid;"),
              (std::vector<std::string>{
                  "table|tblprocess|CREATE TABLE tblprocess(path TEXT,status INT,irpcount "
                  "INT,procid INT,messagecount INT)",
                  "table|tblapplication|CREATE TABLE tblapplication(installstatus INT)"}));
    EXPECT_EQ(rowsOf(file, "select * from tblprocess order by rowid;"),
              (std::vector<std::string>{"prc1|1|0|-1|0", "prc2|0|0|-1|0", "prc3|0|0|-1|0",
                                        "prc4|1|0|-1|0", "prc5|1|0|-1|0"}));
    EXPECT_EQ(rowsOf(file, "select * from tblapplication;"), std::vector<std::string>{"0"});
}

TEST(DatabasePath, IsTheFileInTheDataFolderOrEmptyWithoutBaseFolder) {
    EXPECT_EQ(databasePath("/var/lib"), "/var/lib/morvane/morvane.db");
    EXPECT_EQ(databasePath(""), "");
}

TEST(CreateDatabase, BuildsSchemaAndDefaultRowsAndLeavesNoOtherFile) {
    // The data folder missing together with its parents, and present but empty.
    for (const bool folderPresent : {false, true}) {
        SCOPED_TRACE(folderPresent ? "data folder present" : "parents missing");
        TemporaryDirectory directory;
        const fs::path base = directory / "missing" / "parents";
        if (folderPresent) {
            fs::create_directories(base / "morvane");
        }

        // A strict umask must not shut the group out.
        const mode_t umask = ::umask(077);
        const bool created = createDatabase(base.string());
        ::umask(umask);
        ASSERT_TRUE(created);

        EXPECT_EQ(entriesOf(base / "morvane"), std::set<std::string>{"morvane.db"});
        expectNewDatabase(databasePath(base.string()));
        // Shared by the folder's group, whatever the umask of the user who made it.
        EXPECT_EQ(permissionsOf(databasePath(base.string())), "664");
    }
}

TEST(CreateDatabase, LeavesAnExistingFileByteForByte) {
    TemporaryDirectory directory;
    const fs::path database = directory / "user.db";
    sqlite3* connection = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &connection), SQLITE_OK);
    sqlite3_exec(connection,
                 "CREATE TABLE tblprocess(path TEXT,status INT,irpcount INT,procid INT,"
                 "messagecount INT);CREATE TABLE tblapplication(installstatus INT);"
                 "insert into tblprocess values('/usr/bin/cam',1,0,42,1);"
                 "insert into tblapplication values(1);",
                 nullptr, nullptr, nullptr);
    sqlite3_close(connection);

    constexpr char kArbitrary[] = "\0\xff not a database \x01\n";
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty file", ""},
        {"arbitrary bytes", std::string(kArbitrary, sizeof kArbitrary - 1)},
        {"database with user rows, installed", readBytes(database)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory base;
        fs::create_directories(base / "morvane");
        const fs::path file = databasePath(base.path().string());
        writeBytes(file, c.bytes);

        EXPECT_TRUE(createDatabase(base.path().string()));

        EXPECT_EQ(readBytes(file), c.bytes);
        EXPECT_EQ(entriesOf(base / "morvane"), std::set<std::string>{"morvane.db"});
    }
}

TEST(CreateDatabase, FailsWithoutAUsableDataFolder) {
    EXPECT_FALSE(createDatabase(""));

    // A regular file stands where the data folder, or its parent, has to be.
    for (const char* inTheWay : {"base/morvane", "base"}) {
        SCOPED_TRACE(inTheWay);
        TemporaryDirectory directory;
        const fs::path base = directory / "base";
        const fs::path blocker = directory / inTheWay;
        fs::create_directories(blocker.parent_path());
        writeBytes(blocker, "in the way");

        EXPECT_FALSE(createDatabase(base.string()));
        EXPECT_EQ(readBytes(blocker), "in the way");
    }
}

TEST(CreateDatabase, TwoInstancesRacingOnAFreshFolderBothSucceedWithOneSetOfRows) {
    // Repeated so that the two creations overlap in at least some rounds.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        TemporaryDirectory directory;
        const std::string base = directory.path().string();
        std::latch start(2);
        bool created[2] = {false, false};
        std::vector<std::thread> instances;
        for (bool& result : created) {
            instances.emplace_back([&] {
                start.arrive_and_wait();
                result = createDatabase(base);
            });
        }
        for (auto& instance : instances) {
            instance.join();
        }

        EXPECT_TRUE(created[0]);
        EXPECT_TRUE(created[1]);
        EXPECT_EQ(entriesOf(directory / "morvane"), std::set<std::string>{"morvane.db"});
        expectNewDatabase(databasePath(base));
    }
}

TEST(PrintRow, PrintsNameValueLinesWithNullForMissingValues) {
    const char* names[] = {"path", "procid"};
    const char* values[] = {"prc1", nullptr};

    testing::internal::CaptureStdout();
    const int result =
        printRow(nullptr, 2, const_cast<char**>(values), const_cast<char**>(names));
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed, "path = prc1\nprocid = NULL\n\n");
}

}  // namespace
