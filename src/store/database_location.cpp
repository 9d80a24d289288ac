#include "database_location.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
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

bool runCreationScript(const std::string& file) {
    sqlite3* connection = nullptr;
    if (sqlite3_open(file.c_str(), &connection) != SQLITE_OK) {
        std::fprintf(stderr, "Can't open database: %s\n", sqlite3_errmsg(connection));
        sqlite3_close(connection);
        return false;
    }
    sqlite3_busy_timeout(connection, kBusyTimeoutMs);
    const bool created =
        sqlite3_exec(connection, kCreationScript, printRow, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(connection);
    return created;
}

// The members of the database folder's group share the file: in the setgid folder the
// package makes, a new file takes that group, and it must be writable by it whatever the
// creating user's umask (mkstemp's 0600, or 0644, would shut the others out).
constexpr mode_t kDatabaseFileMode = 0664;

// Creates a new empty file under an unused name in `folder`, with kDatabaseFileMode.
int createTemporaryFile(const std::filesystem::path& folder, std::string& name) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = (folder / (std::string(kDatabaseFileName) + ".new-" + std::to_string(::getpid()) +
                          "-" + std::to_string(random())))
                   .string();
        const int fd =
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kDatabaseFileMode);
        if (fd >= 0 && ::fchmod(fd, kDatabaseFileMode) != 0) {
            ::close(fd);
            ::unlink(name.c_str());
            return -1;
        }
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
    if (!std::filesystem::is_directory(folder, error)) {
        return false;
    }
    const std::filesystem::path file = folder / kDatabaseFileName;
    if (std::filesystem::exists(file, error)) {
        return true;
    }

    std::string temporary;
    const int fd = createTemporaryFile(folder, temporary);
    if (fd < 0) {
        std::fprintf(stderr, "Can't open database: %s\n", std::strerror(errno));
        return false;
    }
    ::close(fd);
    bool created = runCreationScript(temporary);
    // link() gives the file its name only if no other instance got there first; theirs
    // is then the database and ours is dropped.
    if (created && ::link(temporary.c_str(), file.c_str()) != 0 && errno != EEXIST) {
        created = false;
    }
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
