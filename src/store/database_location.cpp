#include "database_location.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

namespace {

constexpr const char* kCreationScript =
    "CREATE TABLE tblprocess(path TEXT,status INT,irpcount INT,procid INT,messagecount INT);\n"
    "CREATE TABLE tblapplication(installstatus INT);\n"
    "insert into tblprocess values('prc1',1,0,-1,0);\n"
    "insert into tblprocess values('prc2',0,0,-1,0);\n"
    "insert into tblprocess values('prc3',0,0,-1,0);\n"
    "insert into tblprocess values('prc4',1,0,-1,0);\n"
    "insert into tblprocess values('prc5',1,0,-1,0);\n"
    "insert into tblapplication values(0);\n";

// The line that says why the database could not be made: SQLite's message where SQLite
// failed, the system's otherwise.
void reportCreationFailure(const std::string& reason) {
    std::fprintf(stderr, "Can't open database: %s\n", reason.c_str());
}

std::string systemReason(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

bool runCreationScript(const std::string& file) {
    sqlite3* connection = nullptr;
    if (sqlite3_open(file.c_str(), &connection) != SQLITE_OK) {
        reportCreationFailure(sqlite3_errmsg(connection));
        sqlite3_close(connection);
        return false;
    }
    sqlite3_busy_timeout(connection, kBusyTimeoutMs);
    const bool created =
        sqlite3_exec(connection, kCreationScript, printRow, nullptr, nullptr) == SQLITE_OK;
    if (!created) {
        reportCreationFailure(sqlite3_errmsg(connection));
    }
    sqlite3_close(connection);
    return created;
}

// Gives the finished file the database's name, never over an existing one: the first
// instance to get there wins and the others use its file. link() where the file system has
// hard links, else a rename that refuses to replace.
bool publishDatabase(const std::string& temporary, const std::string& file) {
    if (::link(temporary.c_str(), file.c_str()) == 0 || errno == EEXIST) {
        return true;
    }
    const int linkError = errno;
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0 ||
        errno == EEXIST) {
        return true;
    }
    reportCreationFailure(systemReason("cannot name " + file, errno == EINVAL ? linkError : errno));
    return false;
}

// Creates a new empty file under an unused name in `folder`. Its mode is the one SQLite
// gives a database it creates (0644 less the umask): every user of the machine shares
// the file, and mkstemp's 0600 would shut the others out.
int createTemporaryFile(const std::filesystem::path& folder, std::string& name) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = (folder / (std::string(kDatabaseFileName) + ".new-" + std::to_string(::getpid()) +
                          "-" + std::to_string(random())))
                   .string();
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

}  // namespace

std::string databasePath(const std::string& baseFolder) {
    if (baseFolder.empty()) {
        return {};
    }
    return (std::filesystem::path(baseFolder) / kDataFolderName / kDatabaseFileName).string();
}

bool createDatabase(const std::string& baseFolder) {
    if (baseFolder.empty()) {
        return false;
    }
    const std::filesystem::path folder = std::filesystem::path(baseFolder) / kDataFolderName;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (!std::filesystem::is_directory(folder)) {
        reportCreationFailure(error ? "cannot make " + folder.string() + ": " + error.message()
                                    : folder.string() + " is not a folder");
        return false;
    }
    const std::filesystem::path file = folder / kDatabaseFileName;
    if (std::filesystem::exists(file, error)) {
        return true;
    }

    std::string temporary;
    const int fd = createTemporaryFile(folder, temporary);
    if (fd < 0) {
        reportCreationFailure(systemReason("cannot create a file in " + folder.string(), errno));
        return false;
    }
    ::close(fd);
    const bool created = runCreationScript(temporary) && publishDatabase(temporary, file);
    // After a rename the temporary name is gone already; otherwise ours is dropped.
    ::unlink(temporary.c_str());
    return created || std::filesystem::exists(file, error);
}

int printRow(void*, int columnCount, char** values, char** names) {
    for (int i = 0; i < columnCount; ++i) {
        std::printf("%s = %s\n", names[i], values[i] != nullptr ? values[i] : "NULL");
    }
    std::printf("\n");
    return 0;
}
