#pragma once

// What the driver answers to one control request. Pure logic over the process table,
// so that the server's sockets and the answers can be looked at apart.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "entry_view.h"
#include "filter_packet.h"
#include "process_table.h"

// The request words of a message of exactly kRequestSize bytes, or none.
std::optional<FilterPacket> decodeRequest(const std::byte* message, std::size_t size);
// The longest program path a ReadEntry answer carries: it and its NUL fit in the client's
// kAnswerLimit after the answer words. A longer one (Linux paths are shorter) is not sent at
// all, since a cut path would name another program; the client then asks the system itself.
inline constexpr std::size_t kMaxAnswerPathSize = kAnswerLimit - kAnswerSize - 1;

// The answer words, followed by programPath and a NUL when it is not empty and fits.
std::vector<std::byte> encodeAnswer(const FilterPacket& answer, std::string_view programPath = {});

// The verdict a command sets, or none for the other commands.
std::optional<Verdict> verdictOfCommand(std::uint32_t command);

// The table position of the entry a verdict request names: the entry at the request's index
// in the client's view, when it is of the request's process id; none otherwise.
std::optional<std::size_t> verdictEntry(const ProcessTable& table, const FilterPacket& request,
                                        const EntryView& view);

// Answers CountEntries and ReadEntry over the entries the client sees. The answer echoes
// command, processId and index; status is kStatusDone, or kStatusRefused for a ReadEntry past
// the end of the view and for every other command (the owner answers verdicts).
FilterPacket answerRequest(const ProcessTable& table, const FilterPacket& request,
                           const EntryView& view);

// The program path a done answer to request carries: the entry's for a ReadEntry, else none.
std::string_view answerPath(const ProcessTable& table, const FilterPacket& request,
                            const FilterPacket& answer, const EntryView& view);
