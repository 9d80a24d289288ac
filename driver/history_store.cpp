/*
 * Keeps the history of events in an SQLite database and reads it back one event at a time, newest
 * first. open must come first; add and endUse then write into one transaction, which the first of
 * them begins and commit ends, pruning old events on the way. The first failed write closes the
 * database for good: db_ becomes null, and from then on the writing methods do nothing and reads
 * find nothing.
 */
#include "history_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace {

// 64-bit from the first factor on: 30 days are 2,592,000,000 ms, more than a 32-bit int holds.
constexpr std::int64_t kMillisecondsPerDay = 24LL * 60 * 60 * 1000;

// AUTOINCREMENT never gives an id out again, even after the newest rows are deleted, so an id held
// for a running use cannot come to mean another event. end_ms stays NULL while a use runs.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS events ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " time_ms INTEGER NOT NULL,"
    " kind INTEGER NOT NULL,"
    " pid INTEGER NOT NULL,"
    " uid INTEGER NOT NULL,"
    " program BLOB NOT NULL,"
    " camera BLOB NOT NULL,"
    " verdict INTEGER NOT NULL DEFAULT 0,"
    " source INTEGER NOT NULL DEFAULT 0,"
    " actor INTEGER NOT NULL DEFAULT 0,"
    " end_ms INTEGER);"
    "CREATE INDEX IF NOT EXISTS events_of_user ON events (uid, id);"
    "CREATE INDEX IF NOT EXISTS events_by_time ON events (time_ms);"
    "CREATE TABLE IF NOT EXISTS state (name TEXT PRIMARY KEY, value INTEGER NOT NULL);";

std::string blobText(sqlite3_stmt* statement, int column) {
    const void* bytes = sqlite3_column_blob(statement, column);
    const int size = sqlite3_column_bytes(statement, column);
    // SQLite returns a null pointer for an empty blob, and a string must not be built from one.
    return bytes == nullptr ? std::string() : std::string(static_cast<const char*>(bytes), size);
}

}  // namespace

void HistoryStore::FinalizeStatement::operator()(sqlite3_stmt* statement) const {
    sqlite3_finalize(statement);
}

HistoryStore::HistoryStore(std::string path, HistoryBounds bounds)
    : path_(std::move(path)), bounds_(bounds) {}

HistoryStore::~HistoryStore() {
    if (db_ != nullptr) {
        // A batch still open at this point is rolled back, so what should be kept needs a commit
        // first.
        sqlite3_close_v2(db_);
    }
}

std::optional<std::string> HistoryStore::takeProblem() {
    if (problem_.empty() || problemTold_) {
        return std::nullopt;
    }
    problemTold_ = true;
    return problem_;
}

void HistoryStore::fail(const std::string& what) {
    // The first problem is the one kept. Callers may therefore call fail again after a method that
    // has already failed.
    if (!problem_.empty()) {
        return;
    }
    // The message is built before the close, because sqlite3_errmsg needs the open connection.
    problem_ = "the history " + path_ + " " + what +
               (db_ != nullptr ? std::string(": ") + sqlite3_errmsg(db_) : std::string()) +
               "; tarqd guards on without it";
    if (db_ != nullptr) {
        // Callers often still hold a prepared statement here. sqlite3_close_v2 allows that and
        // frees the connection once the last statement is finalized.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    inBatch_ = false;
}

bool HistoryStore::execute(const char* sql) {
    return db_ != nullptr && sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Gives an empty Statement when the SQL is refused or the database is closed, so callers must test
// it before they bind.
HistoryStore::Statement HistoryStore::prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (db_ == nullptr || sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return Statement();
    }
    return Statement(statement);
}

bool HistoryStore::open(std::int64_t nowMs) {
    // Who used a camera is private: the folder and the file are root's alone.
    const std::filesystem::path file(path_);
    std::error_code error;
    if (file.has_parent_path() && !std::filesystem::exists(file.parent_path(), error)) {
        // Only a folder made here gets the mode; one that exists keeps its own.
        std::filesystem::create_directories(file.parent_path(), error);
        ::chmod(file.parent_path().c_str(), 0700);
    }
    // Made here so that it has mode 0600 from the start; SQLite is then opened without its create
    // flag. O_NOFOLLOW refuses a path that ends in a symbolic link.
    const int made = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (made < 0) {
        fail(std::string("cannot be opened: ") + std::strerror(errno));
        return false;
    }
    ::close(made);
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        // SQLite mostly hands out a connection even when opening fails; fail takes its message and
        // closes it.
        fail("cannot be opened");
        return false;
    }
    // WAL with NORMAL syncing: a commit is durable once the WAL is synced at a checkpoint or
    // the next commit; with commits once a second, a crash loses at most that second.
    sqlite3_busy_timeout(db_, 1000);
    if (!execute("PRAGMA journal_mode=WAL;") || !execute("PRAGMA synchronous=NORMAL;") ||
        !execute(kSchema)) {
        fail("cannot be set up");
        return false;
    }
    // Uses still open were cut off when the last run ended. They end at the last commit, the
    // latest time that run is known to have reached, but never before they began: begun at 5000
    // with a commit at 9000 gives 9000, with one at 4000 gives 5000.
    const Statement closeOpenUses = prepare(
        "UPDATE events SET end_ms = max(time_ms, coalesce((SELECT value FROM state WHERE name = "
        "'committed'), time_ms)) WHERE kind = 3 AND end_ms IS NULL;");
    if (!closeOpenUses || sqlite3_step(closeOpenUses.get()) != SQLITE_DONE) {
        fail("cannot be written");
        return false;
    }
    prune(nowMs);
    return !failed();
}

bool HistoryStore::beginBatch() {
    // SQLite refuses a BEGIN inside a transaction, so later writes join the one that is open.
    if (inBatch_) {
        return true;
    }
    if (!execute("BEGIN;")) {
        fail("cannot be written");
        return false;
    }
    inBatch_ = true;
    return true;
}

// Returns the row's id, to be given to endUse later, or 0 when nothing was stored. Row ids here
// start at 1, and endUse ignores 0, so a caller can pass the result on untested.
std::int64_t HistoryStore::add(const HistoryEvent& event) {
    if (db_ == nullptr || !beginBatch()) {
        return 0;
    }
    const Statement insert = prepare(
        "INSERT INTO events (time_ms, kind, pid, uid, program, camera, verdict, source, "
        "actor, end_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
    if (!insert) {
        fail("cannot be written");
        return 0;
    }
    sqlite3_stmt* s = insert.get();
    sqlite3_bind_int64(s, 1, event.timeMs);
    sqlite3_bind_int64(s, 2, static_cast<std::int64_t>(event.kind));
    sqlite3_bind_int64(s, 3, event.process);
    sqlite3_bind_int64(s, 4, event.user);
    // An empty string still has a non-null data pointer, so it is stored as an empty blob and not
    // as NULL, which the column refuses.
    sqlite3_bind_blob(s, 5, event.program.data(), static_cast<int>(event.program.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 6, event.camera.data(), static_cast<int>(event.camera.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 7, event.verdict);
    sqlite3_bind_int64(s, 8, event.source);
    sqlite3_bind_int64(s, 9, event.actor);
    if (event.endMs) {
        sqlite3_bind_int64(s, 10, *event.endMs);
    } else {
        sqlite3_bind_null(s, 10);
    }
    if (sqlite3_step(s) != SQLITE_DONE) {
        fail("cannot be written");
        return 0;
    }
    return sqlite3_last_insert_rowid(db_);
}

void HistoryStore::endUse(std::int64_t id, std::int64_t endMs) {
    if (db_ == nullptr || id <= 0 || !beginBatch()) {
        return;
    }
    // An id of another kind of event, or of a use pruned since, matches no row; that is no
    // failure.
    const Statement update = prepare("UPDATE events SET end_ms = ? WHERE id = ? AND kind = 3;");
    if (!update) {
        fail("cannot be written");
        return;
    }
    sqlite3_bind_int64(update.get(), 1, endMs);
    sqlite3_bind_int64(update.get(), 2, id);
    if (sqlite3_step(update.get()) != SQLITE_DONE) {
        fail("cannot be written");
    }
}

// To walk the history, start with 0 and pass the id of each event returned to get the next older
// one. A failed read gives none, like the end of the history, and leaves the database open.
std::optional<HistoryEvent> HistoryStore::newestBefore(std::int64_t beforeId,
                                                       std::optional<uid_t> user) {
    // One query for each reader, so that a user's walk goes down its own index and never
    // through the other users' events.
    const Statement select =
        user ? prepare(
                   "SELECT id, time_ms, kind, pid, uid, program, camera, verdict, source, "
                   "actor, end_ms FROM events WHERE uid = ? AND id < ? ORDER BY id DESC "
                   "LIMIT 1;")
             : prepare(
                   "SELECT id, time_ms, kind, pid, uid, program, camera, verdict, source, "
                   "actor, end_ms FROM events WHERE ? = 0 AND id < ? ORDER BY id DESC "
                   "LIMIT 1;");
    if (!select) {
        return std::nullopt;
    }
    sqlite3_stmt* s = select.get();
    // Without a user the bound 0 makes "? = 0" true for every row; the term is there so that both
    // queries take the id as their second parameter.
    sqlite3_bind_int64(s, 1, user ? static_cast<std::int64_t>(*user) : 0);
    sqlite3_bind_int64(s, 2, beforeId > 0 ? beforeId : INT64_MAX);
    if (sqlite3_step(s) != SQLITE_ROW) {
        return std::nullopt;
    }
    HistoryEvent event;
    event.id = sqlite3_column_int64(s, 0);
    event.timeMs = sqlite3_column_int64(s, 1);
    event.kind = static_cast<HistoryKind>(sqlite3_column_int64(s, 2));
    event.process = static_cast<std::int32_t>(sqlite3_column_int64(s, 3));
    event.user = static_cast<std::uint32_t>(sqlite3_column_int64(s, 4));
    event.program = blobText(s, 5);
    event.camera = blobText(s, 6);
    event.verdict = static_cast<std::uint32_t>(sqlite3_column_int64(s, 7));
    event.source = static_cast<std::uint32_t>(sqlite3_column_int64(s, 8));
    event.actor = static_cast<std::uint32_t>(sqlite3_column_int64(s, 9));
    if (sqlite3_column_type(s, 10) != SQLITE_NULL) {
        event.endMs = sqlite3_column_int64(s, 10);
    }
    return event;
}

void HistoryStore::prune(std::int64_t nowMs) {
    if (db_ == nullptr) {
        return;
    }
    const Statement byAge = prepare("DELETE FROM events WHERE time_ms < ?;");
    // Skips the newest events up to the bound and deletes from the next one down. With ids 1 to 10
    // and a bound of 3, the subquery gives 7, and 8, 9 and 10 stay. With no more events than the
    // bound it gives NULL, and nothing is deleted.
    const Statement byCount = prepare(
        "DELETE FROM events WHERE id <= (SELECT id FROM events ORDER BY id DESC LIMIT 1 "
        "OFFSET ?);");
    if (!byAge || !byCount) {
        fail("cannot be written");
        return;
    }
    sqlite3_bind_int64(byAge.get(), 1, nowMs - bounds_.days * kMillisecondsPerDay);
    sqlite3_bind_int64(byCount.get(), 1, bounds_.events);
    if (sqlite3_step(byAge.get()) != SQLITE_DONE || sqlite3_step(byCount.get()) != SQLITE_DONE) {
        fail("cannot be written");
    }
}

// Without a batch nothing is written, and the recorded commit time stays as it was.
void HistoryStore::commit(std::int64_t nowMs) {
    if (db_ == nullptr || !inBatch_) {
        return;
    }
    // Inside the batch, so that the deletions and the new events reach the file together.
    prune(nowMs);
    const Statement committed =
        prepare("INSERT OR REPLACE INTO state (name, value) VALUES ('committed', ?);");
    // Also taken when prune has just failed: the database is closed by then, so prepare gives an
    // empty Statement.
    if (!committed) {
        fail("cannot be written");
        return;
    }
    // Part of the same transaction, so the time open later reads always belongs to events that
    // were really stored.
    sqlite3_bind_int64(committed.get(), 1, nowMs);
    if (sqlite3_step(committed.get()) != SQLITE_DONE || !execute("COMMIT;")) {
        fail("cannot be written");
        return;
    }
    inBatch_ = false;
}
