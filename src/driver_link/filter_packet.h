#pragma once

// The record exchanged with the filter driver over its control device, and the
// words of the wire format. Plain C++ so that the driver side can share it.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

enum FilterCommand : std::uint32_t {
    CountEntries = 100,
    Pause = 101,  // window side only
    Block = 102,
    Allow = 103,
    ReadEntry = 104,  // index from 0
    // tarqd's own (Linux): result = the device nodes it guards, requestCount = the cameras they
    // belong to (a camera may have a capture and a metadata node).
    CountGuardedDevices = 105,
    // Linux only: result is a counter that moves whenever a process asks for a camera
    // (a new entry, or another refused open of a process without a verdict or paused).
    // Cheap to ask, so that a client learns of requests without reading the list.
    CountChanges = 106,
    // Linux only: makes the connection an event connection. After the answer, tarqd sends
    // event messages on it as things happen (see EventKind); any further request on it is
    // refused. A driver that answers 400 sends none: the client keeps asking CountChanges.
    Subscribe = 107,
    // Linux only, camera activity (docs/protocol.md). result = the uses of cameras this client
    // sees now, requestCount = its use counter (moves at every begin and end it sees).
    CountUses = 108,
    // index from 0 among the uses the client sees, oldest first: result = process id,
    // requestCount = its user; kUseRecordWords words and two NUL-ended texts follow.
    ReadUse = 109,
    // The newest event of the client's history older than an event id (index: its low word,
    // the request's result: its high word; 0: the newest of all). result = process id,
    // requestCount = its user; kHistoryRecordWords words and two NUL-ended texts follow.
    ReadHistory = 110,
};

// A verdict request's `result` word: how the client decided. Older clients send 0.
inline constexpr std::uint32_t kVerdictSourceUnsaid = 0;
inline constexpr std::uint32_t kVerdictSourceList = 1;
inline constexpr std::uint32_t kVerdictSourcePrompt = 2;

// After a ReadUse answer's 24 bytes: the use's begin (milliseconds since the epoch, low word
// then high word), then the program's name and the camera's node, each ending in a NUL.
inline constexpr std::size_t kUseRecordWords = 2;

// After a ReadHistory answer's 24 bytes, these words, then the program's name and the
// camera's node, each ending in a NUL (a text is empty when not known, or when it would not
// fit in kAnswerLimit).
enum HistoryRecordWord : std::size_t {
    HistoryIdLow = 0,  // the event's id, for the next ReadHistory
    HistoryIdHigh = 1,
    HistoryTimeLow = 2,  // milliseconds since the epoch; a use's begin
    HistoryTimeHigh = 3,
    HistoryKindWord = 4,  // HistoryEventKind
    // Use: its duration in milliseconds (kUseGoingOn while it goes on); Verdict: its command
    // (101 Pause, 102 Block, 103 Allow); Request: 0.
    HistoryValue = 5,
    HistorySource = 6,  // Verdict: kVerdictSource*
    HistoryActor = 7,   // Verdict: the user of the client that gave it
    kHistoryRecordWords = 8,
};
enum HistoryEventKind : std::uint32_t {
    HistoryRequest = 1,
    HistoryVerdict = 2,
    HistoryUse = 3,
};
inline constexpr std::uint32_t kUseGoingOn = 0xFFFFFFFF;

// An event message has the answer's 24 bytes: command = Subscribe, processId = the kind,
// index = 0, then two values and status = kStatusDone. Kinds from 4 on are reserved for
// camera activity; a client skips kinds it does not know.
enum EventKind : std::uint32_t {
    // A process someone must decide about asked: result = the change counter, as CountChanges
    // answers this client now.
    RequestEvent = 1,
    // What is guarded changed: result = nodes, requestCount = cameras, as CountGuardedDevices.
    GuardedEvent = 2,
    // A use of a camera began or ended: result = the uses this client sees now (as
    // CountUses), requestCount = its use counter. A burst coalesces into one event with the
    // final count; a counter that moved by more than one tells of uses in between.
    UseEvent = 3,
};

// The most entries the driver lists at once (tarqd's bound): a client never reads more
// entries in one walk over the list, whatever count an answer claims.
inline constexpr std::uint32_t kMaxListedProcesses = 2048;

// Answer status words.
inline constexpr std::uint32_t kStatusDone = 500;
inline constexpr std::uint32_t kStatusRefused = 400;
// tarqd: a verdict it accepted but could not put in force in the kernel.
inline constexpr std::uint32_t kStatusNotInForce = 503;

// 32-bit little-endian words on the wire.
struct FilterPacket {
    std::uint32_t command;
    std::int32_t processId;      // for Block, Allow, Pause; else 0
    std::uint32_t index;         // entry number for ReadEntry and the verdicts; else 0
    std::uint32_t result;        // CountEntries: entry count; ReadEntry: process id
    std::uint32_t requestCount;  // ReadEntry: the entry's request count
    std::uint32_t status;        // kStatusDone, anything else is a failure
};

static_assert(offsetof(FilterPacket, command) == 0);
static_assert(offsetof(FilterPacket, processId) == 4);
static_assert(offsetof(FilterPacket, index) == 8);
static_assert(offsetof(FilterPacket, result) == 12);
static_assert(offsetof(FilterPacket, requestCount) == 16);
static_assert(offsetof(FilterPacket, status) == 20);
static_assert(sizeof(FilterPacket) == 24);

// A request carries the first four words, an answer all six.
inline constexpr std::size_t kRequestSize = 16;
inline constexpr std::size_t kAnswerSize = sizeof(FilterPacket);
// Each owner allocates this much; an answer is received with kAnswerLimit bytes of room.
inline constexpr std::size_t kPacketBufferSize = 5024;
inline constexpr std::size_t kAnswerLimit = 5004;

// The owner's request and answer buffer: a FilterPacket at its start.
struct PacketBuffer {
    FilterPacket packet;
    std::array<std::byte, kPacketBufferSize - sizeof(FilterPacket)> rest;
};
static_assert(sizeof(PacketBuffer) == kPacketBufferSize);
static_assert(offsetof(PacketBuffer, packet) == 0);

inline std::uint32_t littleEndianWord(std::uint32_t word) {
    if constexpr (std::endian::native == std::endian::big) {
        return __builtin_bswap32(word);
    } else {
        return word;
    }
}

inline std::uint32_t readWord(const std::byte* bytes, std::size_t wordIndex) {
    std::uint32_t word;
    std::memcpy(&word, bytes + 4 * wordIndex, 4);
    return littleEndianWord(word);
}

inline void writeWord(std::byte* bytes, std::size_t wordIndex, std::uint32_t value) {
    const std::uint32_t word = littleEndianWord(value);
    std::memcpy(bytes + 4 * wordIndex, &word, 4);
}
