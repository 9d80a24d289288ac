#pragma once

// What the driver answers to one control request. Pure logic over the process table,
// so that the server's sockets and the answers can be looked at apart.

#include <cstddef>
#include <optional>

#include "filter_packet.h"
#include "process_table.h"

// The request words of a message of exactly kRequestSize bytes, or none.
std::optional<FilterPacket> decodeRequest(const std::byte* message, std::size_t size);
void encodeAnswer(const FilterPacket& answer, std::byte (&message)[kAnswerSize]);

// The verdict a command sets, or none for the other commands.
std::optional<Verdict> verdictOfCommand(std::uint32_t command);

// Answers the request and applies a verdict command to the table. The answer echoes
// command, processId and index; status is kStatusDone or kStatusRefused (a ReadEntry
// past the end, a verdict for a process that is not listed, an unknown command).
FilterPacket answerRequest(ProcessTable& table, const FilterPacket& request);
