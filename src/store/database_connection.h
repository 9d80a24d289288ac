#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

// One read-write connection to an existing database file, closed with the object.
class DatabaseConnection {
public:
    DatabaseConnection() = default;

    // Opens the file once, never creating it: only the database's creation gives the file
    // its name, with the whole script. A failed open is not tried again; the handle SQLite
    // gave it is kept, so that the statements that need it fail with the open's reason.
    // True while the connection is usable.
    bool open(const std::string& file);
    bool isOpen() const { return handle_ != nullptr && openError_.empty(); }
    // Why the open failed; empty while the connection is usable or not yet tried.
    const std::string& openError() const { return openError_; }

    sqlite3* handle() const { return handle_.get(); }
    // SQLite's reason for the last failure on this connection.
    std::string lastError() const;
    bool inTransaction() const;

private:
    struct Close {
        void operator()(sqlite3* database) const { sqlite3_close(database); }
    };
    std::unique_ptr<sqlite3, Close> handle_;
    bool tried_ = false;
    std::string openError_;
};
