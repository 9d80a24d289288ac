/*
 * Checks where the database file lies, what a new one contains and how its creation behaves when
 * something is in the way. Most tests give createDatabase a temporary base folder and then inspect
 * the result from outside, by bytes, folder entries, permissions or SQL rows. Cases that need a
 * changed system call or a captured standard error run in a forked child and report through its
 * exit status. The rules kept throughout are that an existing file is never altered, that success
 * leaves morvane.db alone in its folder, and that two creators at once both succeed.
 */
#include "database_location.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database_rows.h"
#include "temporary_directory.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a comparison with expected bytes fails
// instead of throwing.
std::string readBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces what the file held. The stream is a temporary, so the bytes are flushed and the file
// closed when the statement ends.
void writeBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// Names only, without descending into subfolders. Journals or temporary files left beside the
// database would show up here.
std::set<std::string> entriesOf(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// A file's permission bits in octal, as ls would show them.
std::string permissionsOf(const fs::path& file) {
    std::ostringstream text;
    // The number is the mode itself: 0664 is 436 in decimal and prints as "664".
    text << std::oct << static_cast<unsigned>(fs::status(file).permissions());
    return text.str();
}

// The sql column holds the text of the CREATE statement, so even a change of spacing in the schema
// fails here. The rows are ordered by rowid, which also fixes the order in which the defaults were
// inserted.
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
    // Without a base folder the path is empty, not a relative "morvane/morvane.db" that would
    // depend on the working directory.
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
        // Asserted only after the umask is restored: the mask belongs to the whole process, and a
        // failed assertion leaves the test at once.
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
    // Closed before the table below reads the file's bytes, so no open connection is involved in
    // the copy.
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

        // A file that is already there counts as success, even when it is no database at all.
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
        // For "base/morvane" this creates base, so only the data folder is blocked; for "base" the
        // parent is the temporary directory, which exists already.
        fs::create_directories(blocker.parent_path());
        writeBytes(blocker, "in the way");

        EXPECT_FALSE(createDatabase(base.string()));
        EXPECT_EQ(readBytes(blocker), "in the way");
    }
}

// Runs createDatabase in a child whose link() and linkat() fail as on a file system without
// hard links (a seccomp filter answers them with EPERM); its standard error goes to errors.
// The child's exit status: 0 created, 1 not created, 2 the filter could not be set.
int createWithoutHardLinks(const fs::path& base, const fs::path& errors) {
    // The filter cannot be removed from a process once it is set, so it goes into a child and the
    // test program keeps its hard links. The child leaves through _exit on each path and so never
    // returns into GoogleTest or flushes output buffers copied from the parent.
    const pid_t child = ::fork();
    if (child == 0) {
        const int log = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(log, STDERR_FILENO);
        // Loads the system call's number and compares it twice. The jump counts are relative to
        // the next instruction: link skips two and linkat skips one, and both land on the last
        // line, which returns EPERM. Other numbers fall through to the allowing line. Inserting an
        // instruction means recounting the jumps.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_link, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_linkat, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // The kernel lets an unprivileged process install a filter only after it has given up
        // gaining new privileges, so this order matters.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            ::_exit(2);
        }
        ::_exit(createDatabase(base.string()) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal gives -1, which is none of the three agreed codes.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CreateDatabase, WithoutHardLinksTheFileIsRenamedIntoPlaceButNeverOverAnother) {
    TemporaryDirectory directory;
    const fs::path base = directory / "base";
    const fs::path errors = directory / "errors";
    const int created = createWithoutHardLinks(base, errors);
    if (created == 2) {
        GTEST_SKIP() << "no seccomp filter here";
    }
    ASSERT_EQ(created, 0) << readBytes(errors);
    const fs::path file = base / "morvane" / "morvane.db";
    EXPECT_EQ(rowsOf(file, "select count(*) from tblprocess"), std::vector<std::string>{"5"});
    // The renamed file must not leave its temporary name behind.
    EXPECT_EQ(entriesOf(base / "morvane"), std::set<std::string>{"morvane.db"});

    // A database that is there already stays as it is.
    writeBytes(file, "someone else's");
    fs::remove(file);
    writeBytes(file, "someone else's");
    // Finding the file counts as created here too. A plain rename would silently replace it, which
    // the next line would show.
    EXPECT_EQ(createWithoutHardLinks(base, errors), 0);
    EXPECT_EQ(readBytes(file), "someone else's");
}

TEST(CreateDatabase, FailureLinesCarryTheReason) {
    TemporaryDirectory directory;
    const fs::path base = directory / "base";
    const fs::path errors = directory / "errors";
    fs::create_directories(base / "morvane");
    // Nobody may create a file in the folder: root is kept out by making it a file's place.
    fs::remove(base / "morvane");
    writeBytes(base / "morvane", "in the way");
    // A child again, so that only its standard error is redirected and the test program's own
    // stays where it was.
    const pid_t child = ::fork();
    if (child == 0) {
        const int log = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(log, STDERR_FILENO);
        ::_exit(createDatabase(base.string()) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string line = readBytes(errors);
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the line begins with the text.
    EXPECT_EQ(line.rfind("Can't open database: ", 0), 0u) << line;
    EXPECT_NE(line.find((base / "morvane").string()), std::string::npos) << line;
}

TEST(CreateDatabase, TwoInstancesRacingOnAFreshFolderBothSucceedWithOneSetOfRows) {
    // Repeated so that the two creations overlap in at least some rounds.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        TemporaryDirectory directory;
        const std::string base = directory.path().string();
        // Holds each thread until both have arrived, so that neither creation has finished before
        // the other thread is running.
        std::latch start(2);
        bool created[2] = {false, false};
        std::vector<std::thread> instances;
        for (bool& result : created) {
            // Capturing result by reference binds to the array element it refers to, so each
            // thread writes its own flag even after the loop has moved on.
            instances.emplace_back([&] {
                start.arrive_and_wait();
                result = createDatabase(base);
            });
        }
        // Both flags may be read only after the joins.
        for (auto& instance : instances) {
            instance.join();
        }

        EXPECT_TRUE(created[0]);
        EXPECT_TRUE(created[1]);
        EXPECT_EQ(entriesOf(directory / "morvane"), std::set<std::string>{"morvane.db"});
        // The five default rows have to be there once: a second creator that inserted them again
        // would leave ten.
        expectNewDatabase(databasePath(base));
    }
}

TEST(PrintRow, PrintsNameValueLinesWithNullForMissingValues) {
    const char* names[] = {"path", "procid"};
    const char* values[] = {"prc1", nullptr};

    testing::internal::CaptureStdout();
    // Called as sqlite3_exec would call it for a row of two columns; the casts only fit the
    // callback's signature.
    const int result = printRow(nullptr, 2, const_cast<char**>(values), const_cast<char**>(names));
    const std::string printed = testing::internal::GetCapturedStdout();

    // A result other than 0 would make sqlite3_exec abort the query after this row.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed, "path = prc1\nprocid = NULL\n\n");
}

}  // namespace
