/*
 * Keeps the allowed and blocked programs in memory and in tblprocess, where status 1 and 0 tell
 * them apart. Statements go through runSql, which opens the connection on first use, hands rows to
 * the chosen target and sets lastError_. loadLists fills the two lists, and lookups use keys that
 * indexRecords rebuilds when indexStale_ is set. Inserts, deletes and column updates change only
 * the database, so the lists show them after the next loadLists; markAnnounced changes only the
 * records in memory.
 */
#include "program_lists.h"

#include "database_location.h"
#include "program_path_matching.h"
#include "stored_text.h"

ProgramLists::ProgramLists(std::string dataFolder) : dataFolder_(std::move(dataFolder)) {}

bool ProgramLists::createDatabase() {
    return ::createDatabase(dataFolder_);
}

std::string ProgramLists::databaseFile() const {
    return databasePath(dataFolder_);
}

bool ProgramLists::openDatabase() {
    return connection_.open(databaseFile());
}

bool ProgramLists::runSql(const QString& sql, RowTarget target,
                          const std::vector<SqlValue>& values) {
    // The connection tries the file only once, so after a failed open every later call ends here
    // with the same reason.
    if (!openDatabase()) {
        lastError_ = connection_.openError();
        return false;
    }
    const bool ran =
        runStatement(connection_.handle(), sql.toStdString(), values, [&](sqlite3_stmt* row) {
            switch (target) {
                case RowTarget::None:
                    break;
                case RowTarget::WhiteList:
                case RowTarget::BlackList:
                    (target == RowTarget::WhiteList ? whiteList_ : blackList_)
                        .push_back(std::make_unique<ProcessRecord>(recordFromStatement(row)));
                    indexStale_ = true;
                    break;
                case RowTarget::InstallStatus:
                    // A NULL or missing column reads as 0, and if there are several rows the last
                    // one counts.
                    installStatus_ = parseInteger(
                        sqlite3_column_count(row) > 0
                            ? reinterpret_cast<const char*>(sqlite3_column_text(row, 0))
                            : nullptr);
                    break;
            }
        });
    lastError_ = ran ? std::string() : connection_.lastError();
    return ran;
}

// ---- the records ----------------------------------------------------------------------

bool ProgramLists::loadLists() {
    // Clearing destroys the records that recordIndex_ and earlier findRecord results point to. The
    // stale flag makes the next lookup rebuild the index before using it.
    whiteList_.clear();
    blackList_.clear();
    indexStale_ = true;
    writtenProcIds_.clear();
    // Both queries run before their results are combined, so a failure of the first does not skip
    // the second. Rows with another status land in neither list.
    const bool white = runSql("select * from tblprocess where status=1;", RowTarget::WhiteList);
    const bool black = runSql("select * from tblprocess where status=0;", RowTarget::BlackList);
    return white && black;
}

void ProgramLists::indexRecords() const {
    if (!indexStale_) {
        return;
    }
    whiteKeys_.clear();
    blackKeys_.clear();
    recordIndex_.clear();
    for (const auto& [list, keys] :
         {std::pair{&whiteList_, &whiteKeys_}, {&blackList_, &blackKeys_}}) {
        for (const auto& record : *list) {
            const QString key = programPathKey(record->path);
            keys->insert(key);
            // The first record of a path counts: the allowed list before the blocked one.
            if (!recordIndex_.contains(key)) {
                recordIndex_.insert(key, record.get());
            }
        }
    }
    indexStale_ = false;
}

bool ProgramLists::isInWhiteList(const QString& path) const {
    indexRecords();
    return whiteKeys_.contains(programPathKey(path));
}

bool ProgramLists::isInBlackList(const QString& path) const {
    indexRecords();
    return blackKeys_.contains(programPathKey(path));
}

const ProcessRecord* ProgramLists::findRecord(const QString& path) const {
    indexRecords();
    return recordIndex_.value(programPathKey(path), nullptr);
}

int ProgramLists::messageCountOf(const QString& path) const {
    const ProcessRecord* record = findRecord(path);
    return record != nullptr ? record->messagecount : 0;
}

// Walks both lists because a path may have several records, while recordIndex_ keeps only the
// first. The keys do not change, so the index stays valid.
void ProgramLists::markAnnounced(const QString& path) {
    const QString key = programPathKey(path);
    for (RecordList* list : {&whiteList_, &blackList_}) {
        for (auto& record : *list) {
            if (programPathKey(record->path) == key) {
                record->messagecount = 1;
            }
        }
    }
}

// ---- statements -----------------------------------------------------------------------

bool ProgramLists::insertRecord(const QString& path, int status, int irpcount, int procid) {
    return runSql("insert into tblprocess values(?,?,?,?,0);", RowTarget::None,
                  {storedValue(path), status, irpcount, procid});
}

// A path is matched under every form it may be stored in; with one form it binds twice.
bool ProgramLists::deleteRecord(const QString& path, int status) {
    const std::vector<SqlValue> forms = storedFormValues(path);
    return runSql("delete from tblprocess where path in (?,?) and status=?;", RowTarget::None,
                  {forms.front(), forms.back(), status});
}

// The column name becomes part of the SQL text, since names cannot be bound, so it must be a fixed
// name from the code. IS NOT treats NULL as a different value: a row with a NULL procid is
// updated, where <> would pass it over. A path without any row still counts as success.
bool ProgramLists::updateColumn(const char* column, const QString& path, int value) {
    const std::vector<SqlValue> forms = storedFormValues(path);
    // Rows that hold the value already are left out: a poll that finds nothing new then
    // writes nothing to the disk.
    return runSql(
        QString("update tblprocess set %1=? where path in (?,?) and %1 is not ?;").arg(column),
        RowTarget::None, {value, forms.front(), forms.back(), value});
}

bool ProgramLists::insertWhiteListRecord(const QString& path, int irpcount, int procid) {
    return insertRecord(path, 1, irpcount, procid);
}

bool ProgramLists::insertBlackListRecord(const QString& path, int irpcount, int procid) {
    return insertRecord(path, 0, irpcount, procid);
}

bool ProgramLists::deleteWhiteListRecord(const QString& path) {
    return deleteRecord(path, 1);
}

bool ProgramLists::deleteBlackListRecord(const QString& path) {
    return deleteRecord(path, 0);
}

std::optional<int> ProgramLists::writtenProcId(const QString& path) const {
    const auto written = writtenProcIds_.constFind(programPathKey(path));
    if (written == writtenProcIds_.constEnd()) {
        return std::nullopt;
    }
    return *written;
}

bool ProgramLists::updateProcId(const QString& path, int processId) {
    // Every poll sees the same processes again: a value this run has written since the
    // lists were loaded needs no statement, which would scan the whole table.
    if (writtenProcId(path) == processId) {
        return true;
    }
    if (!updateColumn("procid", path, processId)) {
        return false;
    }
    // Remembered only after the statement succeeded, so that a failed write is tried again on the
    // next call.
    writtenProcIds_.insert(programPathKey(path), processId);
    return true;
}

bool ProgramLists::updateMessageCount(const QString& path, int count) {
    return updateColumn("messagecount", path, count);
}

bool ProgramLists::writeUpdates(const std::vector<RecordUpdate>& updates) {
    // IMMEDIATE asks for the write lock at the start, so waiting for another writer happens here
    // and not halfway through the updates.
    bool written = runSql("BEGIN IMMEDIATE;", RowTarget::None);
    for (const RecordUpdate& update : updates) {
        // After the first failure the && chain skips the remaining updates and the COMMIT.
        written = written && updateColumn("procid", update.path, update.procid) &&
                  (!update.announced || updateColumn("messagecount", update.path, 1));
    }
    written = written && runSql("COMMIT;", RowTarget::None);
    if (!written) {
        // The reason told is the failure's, not the rollback's.
        const std::string reason = lastError_;
        // When BEGIN failed, or SQLite has already rolled back by itself, no transaction is open
        // and a ROLLBACK would only fail.
        if (connection_.inTransaction()) {
            runSql("ROLLBACK;", RowTarget::None);
        }
        lastError_ = reason;
        return false;
    }
    // Noted only after the commit: ids noted earlier would make updateProcId skip values that a
    // rollback had undone.
    for (const RecordUpdate& update : updates) {
        writtenProcIds_.insert(programPathKey(update.path), update.procid);
    }
    return true;
}

// ---- the installation state -----------------------------------------------------------

std::int32_t ProgramLists::readInstallStatus() {
    // A table that cannot be read leaves the value as it was: 0 until the database says
    // otherwise, so the installation is offered again.
    runSql("select * from tblapplication;", RowTarget::InstallStatus);
    return installStatus_;
}

bool ProgramLists::markInstalled() {
    // The value in memory becomes 1 whether or not the update succeeds; the result tells only
    // whether the statement ran.
    installStatus_ = 1;
    return runSql("update tblapplication SET installstatus=1;", RowTarget::None);
}
