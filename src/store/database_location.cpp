/*
 * Works out the database's path and builds the file when it is missing. createDatabase makes the
 * folder, stops early if the file is there, and otherwise runs the script in a temporary file that
 * it then publishes under the final name. Reasons for failure go to the diagnostic log, while the
 * caller gets only a bool.
 */
#include "database_location.h"

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "database_file.h"
#include "diagnostic_log.h"

namespace {

// The column order matters, because recordFromStatement reads rows by position. The tables are
// created without IF NOT EXISTS and without a transaction, so the script needs an empty file, and
// a failure halfway leaves a partial one that createDatabase discards.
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
    logDiagnostic(DiagnosticStream::Error, "Can't open database: " + reason);
}

bool runCreationScript(const std::string& file) {
    sqlite3* connection = nullptr;
    if (sqlite3_open(file.c_str(), &connection) != SQLITE_OK) {
        // The message belongs to the connection, so it must be read before the close.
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
    // Closed before createDatabase renames the file, as Windows can refuse to rename a file that
    // is still open.
    sqlite3_close(connection);
    return created;
}

// Paths are UTF-8 text here, while std::filesystem reads narrow strings in the ANSI code
// page on Windows.
std::filesystem::path pathFromUtf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8Of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

std::string databasePath(const std::string& baseFolder) {
    if (baseFolder.empty()) {
        return {};
    }
    return utf8Of(pathFromUtf8(baseFolder) / kDataFolderName / kDatabaseFileName);
}

bool createDatabase(const std::string& baseFolder) {
    if (baseFolder.empty()) {
        return false;
    }
    const std::filesystem::path folder = pathFromUtf8(baseFolder) / kDataFolderName;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // The folder itself is checked because create_directories also returns false when the folder
    // was already there.
    if (!std::filesystem::is_directory(folder)) {
        reportCreationFailure(error ? "cannot make " + utf8Of(folder) + ": " + error.message()
                                    : utf8Of(folder) + " is not a folder");
        return false;
    }
    const std::filesystem::path file = folder / kDatabaseFileName;
    if (std::filesystem::exists(file, error)) {
        return true;
    }

    std::string reason;
    const std::optional<std::string> temporary =
        createUnusedFile(folder, std::string(kDatabaseFileName) + ".new-", reason);
    if (!temporary) {
        reportCreationFailure("cannot create a file in " + utf8Of(folder) + ": " + reason);
        return false;
    }
    bool created = runCreationScript(*temporary);
    // The file gets its name only if no other instance got there first; theirs is then the
    // database and ours is dropped.
    if (created && !publishFile(*temporary, utf8Of(file), reason)) {
        reportCreationFailure("cannot name " + utf8Of(file) + ": " + reason);
        created = false;
    }
    // A rename has already removed this name, but a hard link, a failed script or another
    // instance's earlier file leaves it behind.
    discardFile(*temporary);
    // Even if this attempt failed, another instance may have published its database in the
    // meantime, and that one serves as well.
    return created || std::filesystem::exists(file, error);
}

int printRow(void*, int columnCount, char** values, char** names) {
    for (int i = 0; i < columnCount; ++i) {
        logDiagnostic(DiagnosticStream::Output,
                      std::string(names[i]) + " = " + (values[i] != nullptr ? values[i] : "NULL"));
    }
    logDiagnostic(DiagnosticStream::Output, "");
    // Zero lets sqlite3_exec go on to the next row; any other value would abort the statement.
    return 0;
}
