#pragma once

// tarqd's own history of camera activity: requests, verdicts and uses, in an SQLite file that
// tarqd alone writes. Writes are batched in a transaction committed at most once a second
// (the owner calls commit on its timer and on a clean exit), in WAL mode, so that a crash
// loses at most the last second. Bounded by age and by count at every commit.
//
// A store that cannot open or write its file fails once and then does nothing more: the
// owner logs its problem once and goes on guarding without a history.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

enum class HistoryKind : std::uint32_t {
    Request = 1,  // a process asked for a camera (a new entry in the list)
    Verdict = 2,  // a client gave a verdict for a process
    Use = 3,      // a process held a camera open
};

struct HistoryEvent {
    std::int64_t id = 0;      // given by the store, rising, never given again
    std::int64_t timeMs = 0;  // milliseconds since the epoch; a use's begin
    HistoryKind kind = HistoryKind::Request;
    std::int32_t process = 0;
    std::uint32_t user = 0;  // the process's user: who may read the event
    std::string program;     // as tarqd names the process; not necessarily UTF-8
    std::string camera;      // the device node; empty when not known
    // Verdict: the verdict's command word (101 Pause, 102 Block, 103 Allow).
    std::uint32_t verdict = 0;
    // Verdict: how the client decided (kVerdictSource* in filter_packet.h).
    std::uint32_t source = 0;
    // Verdict: the user of the client that gave it.
    std::uint32_t actor = 0;
    // Use: when it ended; none while it goes on.
    std::optional<std::int64_t> endMs;
};

struct HistoryBounds {
    std::uint32_t days = 90;
    std::uint32_t events = 100000;
};

class HistoryStore {
public:
    HistoryStore(std::string path, HistoryBounds bounds);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Opens or creates the file (only root may read it) and its folder. Uses that an earlier
    // run left going (it ended without closing them) end when that run last committed.
    bool open(std::int64_t nowMs);
    bool failed() const { return !problem_.empty(); }
    // Why the store failed; given out once, so that the owner says it once.
    std::optional<std::string> takeProblem();

    // The new event's id; 0 when the store failed.
    std::int64_t add(const HistoryEvent& event);
    void endUse(std::int64_t id, std::int64_t endMs);

    // The newest event with an id below beforeId (0: the newest of all), of that user's
    // processes (none: of every user's).
    std::optional<HistoryEvent> newestBefore(std::int64_t beforeId, std::optional<uid_t> user);

    // Writes waiting for commit.
    bool hasPending() const { return inBatch_; }
    // Commits the batch, then drops what is older than the bounds' days or past their count.
    void commit(std::int64_t nowMs);
    // Drops what is past the bounds at once (commit does it too).
    void prune(std::int64_t nowMs);

private:
    struct FinalizeStatement {
        void operator()(sqlite3_stmt* statement) const;
    };
    using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

    bool execute(const char* sql);
    Statement prepare(const char* sql);
    bool beginBatch();
    void fail(const std::string& what);

    std::string path_;
    HistoryBounds bounds_;
    sqlite3* db_ = nullptr;
    bool inBatch_ = false;
    std::string problem_;
    bool problemTold_ = false;
};
