// The data folder and the database file on Windows: the shell's common application-data
// folder, and the database created and given its name through the wide file calls.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "data_folder.h"
#include "database_location.h"
#include "start_gate.h"
#include "temporary_directory.h"

namespace {

namespace fs = std::filesystem;

// Goes through u8string because path.string() converts to the system's narrow code page, which may
// have no place for names such as カメラ. The bytes are then copied unchanged from char8_t to char.
std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The reverse of utf8. A path made from a plain std::string would be read in the narrow code page
// instead of as UTF-8.
fs::path fromUtf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

// Binary mode keeps line ends as they are. A file that cannot be opened reads as empty, so a test
// that expects no bytes must check separately that the file exists.
std::string readBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces any earlier content. The stream is a temporary, so the file is closed again when the
// statement ends.
void writeBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// The names directly inside the folder. Comparing the whole set also shows any extra file left
// beside the database.
std::set<std::wstring> entriesOf(const fs::path& folder) {
    std::set<std::wstring> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().wstring());
    }
    return names;
}

// Gives one string per row, with the columns joined by '|' and SQL nulls written as NULL, for
// example "prc1|1|0|-1|0". Opening read-only keeps a missing file from being created by the check
// itself. A failed open or query shows as missing rows.
std::vector<std::string> rowsOf(const std::string& file, const char* sql) {
    std::vector<std::string> rows;
    sqlite3* connection = nullptr;
    if (sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_exec(
            connection, sql,
            [](void* out, int count, char** values, char**) {
                std::string row;
                for (int i = 0; i < count; ++i) {
                    if (i > 0) {
                        row += '|';
                    }
                    row += values[i] ? values[i] : "NULL";
                }
                static_cast<std::vector<std::string>*>(out)->push_back(row);
                // Any other value would make sqlite3_exec stop after this row.
                return 0;
            },
            &rows, nullptr);
    }
    // Needed after a failed open too, since SQLite usually hands out a connection even then.
    sqlite3_close(connection);
    return rows;
}

// The exact content of a fresh database. The order by rowid fixes the sequence, so the rows can be
// compared as a list.
void expectNewDatabase(const std::string& file) {
    EXPECT_EQ(rowsOf(file, "select * from tblprocess order by rowid;"),
              (std::vector<std::string>{"prc1|1|0|-1|0", "prc2|0|0|-1|0", "prc3|0|0|-1|0",
                                        "prc4|1|0|-1|0", "prc5|1|0|-1|0"}));
    EXPECT_EQ(rowsOf(file, "select * from tblapplication;"), std::vector<std::string>{"0"});
}

TEST(MachineDataFolder, IsTheCommonApplicationDataFolder) {
    const std::string folder = machineDataFolder();
    ASSERT_FALSE(folder.empty());
    // The same folder the system names for every user's programs.
    wchar_t programData[MAX_PATH] = {};
    // The call returns 0 when the variable is not set, which would leave programData empty and the
    // next comparison without meaning.
    ASSERT_GT(::GetEnvironmentVariableW(L"ProgramData", programData, MAX_PATH), 0u);
    EXPECT_EQ(fromUtf8(folder), fs::path(programData));
    EXPECT_TRUE(fs::is_directory(fromUtf8(folder)));
    EXPECT_EQ(databasePath(folder), folder + R"(\morvane\morvane.db)");
}

TEST(CreateDatabase, CreatesAndNamesTheFileUnderAnyFolderName) {
    const std::wstring bases[] = {L"plain", L"Program Data", L"Größe カメラ"};
    for (const std::wstring& name : bases) {
        TemporaryDirectory directory;
        // The test makes none of these folders itself, so createDatabase has to cope with several
        // missing levels.
        const fs::path base = directory / name / L"parents";
        SCOPED_TRACE(utf8(base));

        ASSERT_TRUE(createDatabase(utf8(base)));

        EXPECT_EQ(entriesOf(base / L"morvane"), std::set<std::wstring>{L"morvane.db"});
        // Asks the system by the wide name, so a UTF-8 name misread as code page text on the way
        // would not be found.
        EXPECT_NE(::GetFileAttributesW((base / L"morvane" / L"morvane.db").c_str()),
                  INVALID_FILE_ATTRIBUTES);
        expectNewDatabase(databasePath(utf8(base)));
    }
}

TEST(CreateDatabase, LeavesAnExistingFileByteForByte) {
    constexpr char kArbitrary[] = "\0\xff not a database \x01\n";
    // An empty file and one that is no database. The explicit length keeps the leading zero byte,
    // at which a plain C string would end, and leaves out the terminator: 21 bytes in the array,
    // 20 in the file.
    for (const std::string& bytes :
         {std::string(), std::string(kArbitrary, sizeof kArbitrary - 1)}) {
        TemporaryDirectory base;
        fs::create_directories(base / L"morvane");
        const fs::path file = base / L"morvane" / L"morvane.db";
        writeBytes(file, bytes);

        EXPECT_TRUE(createDatabase(utf8(base.path())));

        EXPECT_EQ(readBytes(file), bytes);
        // Also proves that the file is still there, which readBytes alone cannot tell for the
        // empty one.
        EXPECT_EQ(entriesOf(base / L"morvane"), std::set<std::wstring>{L"morvane.db"});
    }
}

TEST(CreateDatabase, FailsWhereAFileStandsForTheFolder) {
    TemporaryDirectory directory;
    writeBytes(directory / L"base", "in the way");
    EXPECT_FALSE(createDatabase(utf8(directory / L"base")));
    EXPECT_EQ(readBytes(directory / L"base"), "in the way");
}

TEST(CreateDatabase, TwoInstancesRacingOnAFreshFolderBothSucceedWithOneSetOfRows) {
    // Repeated so that the two creations overlap in at least some rounds.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        TemporaryDirectory directory;
        const std::string base = utf8(directory.path());
        // Two, to match the two threads below, each of which arrives once.
        StartGate start(2);
        bool created[2] = {false, false};
        std::vector<std::thread> instances;
        for (bool& result : created) {
            // result refers to an array element, so each thread writes a bool of its own. The main
            // thread reads them only after both joins.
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
        EXPECT_EQ(entriesOf(directory / L"morvane"), std::set<std::wstring>{L"morvane.db"});
        // Five process rows and one application row: a second set from the other instance would
        // make the lists longer and fail here.
        expectNewDatabase(databasePath(base));
    }
}

}  // namespace
