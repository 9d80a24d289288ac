#pragma once

// The allowed and the blocked programs as the database keeps them: the connection to the
// database file, the records of both lists as last loaded, and the statements that add,
// remove and update them. Nothing here shows anything: a failure returns false and
// lastError() says why, in SQLite's words.

#include <QHash>
#include <QSet>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database_connection.h"
#include "process_record.h"
#include "sql_statement.h"

class ProgramLists {
public:
    // What runSql does with each result row.
    enum class RowTarget { None = 0, WhiteList = 1, BlackList = 2, InstallStatus = 3 };
    using RecordList = std::vector<std::unique_ptr<ProcessRecord>>;

    // dataFolder: the machine-wide data folder the database lives in; empty when there is
    // none, and then every statement fails.
    explicit ProgramLists(std::string dataFolder);

    // Makes sure the database file exists (database_location.h).
    bool createDatabase();
    // Opens the connection once; later calls say whether it is usable.
    bool openDatabase();
    bool runSql(const QString& sql, RowTarget target, const std::vector<SqlValue>& values = {});
    // Why the last statement failed, as SQLite put it; empty after a success.
    const std::string& lastError() const { return lastError_; }
    // The database file's path; empty without a data folder.
    std::string databaseFile() const;

    // Reads both lists anew; false when one could not be read, which then stays empty.
    bool loadLists();
    const RecordList& whiteListRecords() const { return whiteList_; }
    const RecordList& blackListRecords() const { return blackList_; }
    bool isInWhiteList(const QString& path) const;
    bool isInBlackList(const QString& path) const;
    // The first record of the path, the allowed list before the blocked one; none when the
    // program is on neither.
    const ProcessRecord* findRecord(const QString& path) const;
    int messageCountOf(const QString& path) const;

    // The records as the database has them change only at the next loadLists.
    bool insertWhiteListRecord(const QString& path, int irpcount, int procid);
    bool insertBlackListRecord(const QString& path, int irpcount, int procid);
    // Remove every record of the path with that status.
    bool deleteWhiteListRecord(const QString& path);
    bool deleteBlackListRecord(const QString& path);
    bool updateProcId(const QString& path, int processId);
    bool updateMessageCount(const QString& path, int count);

    // What a poll learned of a listed program.
    struct RecordUpdate {
        QString path;
        int procid;
        bool announced;  // its camera use was announced: messagecount becomes 1
    };
    // Writes the updates in one transaction, all or none.
    bool writeUpdates(const std::vector<RecordUpdate>& updates);
    // The records of the path take the value their rows are given (messagecount 1) at once,
    // so that the next lookup does not announce the program again.
    void markAnnounced(const QString& path);
    // The process id this run last wrote for the path since the lists were loaded.
    std::optional<int> writtenProcId(const QString& path) const;

    // The installation state in tblapplication; 0 when it cannot be read.
    std::int32_t readInstallStatus();
    bool markInstalled();

private:
    bool insertRecord(const QString& path, int status, int irpcount, int procid);
    bool deleteRecord(const QString& path, int status);
    bool updateColumn(const char* column, const QString& path, int value);
    void indexRecords() const;

    std::string dataFolder_;
    DatabaseConnection connection_;
    std::string lastError_;
    RecordList whiteList_;
    RecordList blackList_;
    std::int32_t installStatus_ = 0;
    // Derived from the records, for lookups without a scan; by path key.
    mutable bool indexStale_ = true;
    mutable QSet<QString> whiteKeys_;
    mutable QSet<QString> blackKeys_;
    mutable QHash<QString, const ProcessRecord*> recordIndex_;
    QHash<QString, int> writtenProcIds_;
};
