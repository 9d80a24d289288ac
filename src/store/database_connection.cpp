#include "database_connection.h"

#include "database_location.h"

bool DatabaseConnection::open(const std::string& file) {
    if (tried_) {
        return isOpen();
    }
    tried_ = true;
    if (file.empty()) {
        openError_ = "there is no data folder for the database";
        return false;
    }
    sqlite3* opened = nullptr;
    const int result = sqlite3_open_v2(file.c_str(), &opened, SQLITE_OPEN_READWRITE, nullptr);
    handle_.reset(opened);
    if (opened != nullptr) {
        sqlite3_busy_timeout(opened, kBusyTimeoutMs);
    }
    if (result != SQLITE_OK) {
        openError_ = opened != nullptr ? sqlite3_errmsg(opened) : sqlite3_errstr(result);
        return false;
    }
    // Every lookup and update goes by path: files of every age gain the index here. A file
    // that cannot be written, or has no table, keeps going without it; what fails there is
    // told where it matters.
    sqlite3_exec(opened, "CREATE INDEX IF NOT EXISTS tblprocess_path ON tblprocess(path);", nullptr,
                 nullptr, nullptr);
    return true;
}

std::string DatabaseConnection::lastError() const {
    if (!openError_.empty() || handle_ == nullptr) {
        return openError_;
    }
    return sqlite3_errmsg(handle_.get());
}

bool DatabaseConnection::inTransaction() const {
    return isOpen() && sqlite3_get_autocommit(handle_.get()) == 0;
}
