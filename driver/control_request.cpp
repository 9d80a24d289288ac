/*
 * Decodes control requests, works out what the process table says to them, and encodes the
 * answers. decodeRequest yields the packet the other functions work on; verdict commands go
 * through verdictOfCommand and verdictEntry, the reading ones through answerRequest, whose packet
 * answerPath and encodeAnswer take further. Nothing is kept between calls, so table and view must
 * stay unchanged from answerRequest to answerPath, or process id and path could come from
 * different entries.
 */
#include "control_request.h"

#include <cstring>
#include <utility>

std::optional<FilterPacket> decodeRequest(const std::byte* message, std::size_t size) {
    if (size != kRequestSize) {
        return std::nullopt;
    }
    FilterPacket request{};
    request.command = readWord(message, 0);
    request.processId = static_cast<std::int32_t>(readWord(message, 1));
    request.index = readWord(message, 2);
    request.result = readWord(message, 3);
    return request;
}

std::vector<std::byte> encodeAnswer(const FilterPacket& answer, std::string_view programPath) {
    const bool withPath = !programPath.empty() && programPath.size() <= kMaxAnswerPathSize;
    // The vector starts zeroed, so the path's NUL is already there: a path of 5 characters adds 6
    // bytes and the copy below fills 5.
    std::vector<std::byte> message(kAnswerSize + (withPath ? programPath.size() + 1 : 0));
    writeWord(message.data(), 0, answer.command);
    writeWord(message.data(), 1, static_cast<std::uint32_t>(answer.processId));
    writeWord(message.data(), 2, answer.index);
    writeWord(message.data(), 3, answer.result);
    writeWord(message.data(), 4, answer.requestCount);
    writeWord(message.data(), 5, answer.status);
    if (withPath) {
        std::memcpy(message.data() + kAnswerSize, programPath.data(), programPath.size());
    }
    return message;
}

std::optional<Verdict> verdictOfCommand(std::uint32_t command) {
    switch (command) {
        case Pause:
            return Verdict::Pause;
        case Block:
            return Verdict::Block;
        case Allow:
            return Verdict::Allow;
        default:
            return std::nullopt;
    }
}

std::optional<std::size_t> verdictEntry(const ProcessTable& table, const FilterPacket& request,
                                        const EntryView& view) {
    const std::optional<std::size_t> position = view.tableIndex(table, request.index);
    // The index alone could name another process if the view has shifted since the client read it,
    // hence the id check. An index outside the view ends the test before the table is asked.
    if (!position || table.entry(*position)->processId != request.processId) {
        return std::nullopt;
    }
    return position;
}

FilterPacket answerRequest(const ProcessTable& table, const FilterPacket& request,
                           const EntryView& view) {
    // Refused until a branch below succeeds, so an unknown command or a missing entry needs no
    // code of its own.
    FilterPacket answer{request.command, request.processId, request.index, 0, 0, kStatusRefused};
    if (request.command == CountEntries) {
        answer.result = view.count(table);
        answer.status = kStatusDone;
    } else if (request.command == ReadEntry) {
        if (const auto position = view.tableIndex(table, request.index)) {
            const ProcessTableEntry* entry = table.entry(*position);
            // The entry's process id travels in result, since processId keeps echoing the request.
            answer.result = static_cast<std::uint32_t>(entry->processId);
            answer.requestCount = entry->requestCount;
            answer.status = kStatusDone;
        }
    }
    return answer;
}

std::string_view answerPath(const ProcessTable& table, const FilterPacket& request,
                            const FilterPacket& answer, const EntryView& view) {
    if (request.command != ReadEntry || answer.status != kStatusDone) {
        return {};
    }
    // The returned view owns no characters: use it before the table changes.
    const auto position = view.tableIndex(table, request.index);
    return position ? std::string_view(table.entry(*position)->programPath) : std::string_view();
}
