#include "control_request.h"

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

void encodeAnswer(const FilterPacket& answer, std::byte (&message)[kAnswerSize]) {
    writeWord(message, 0, answer.command);
    writeWord(message, 1, static_cast<std::uint32_t>(answer.processId));
    writeWord(message, 2, answer.index);
    writeWord(message, 3, answer.result);
    writeWord(message, 4, answer.requestCount);
    writeWord(message, 5, answer.status);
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

FilterPacket answerRequest(ProcessTable& table, const FilterPacket& request) {
    FilterPacket answer{request.command, request.processId, request.index, 0, 0, kStatusRefused};
    if (request.command == CountEntries) {
        answer.result = static_cast<std::uint32_t>(table.size());
        answer.status = kStatusDone;
    } else if (request.command == ReadEntry) {
        if (const auto entry = table.entryAt(request.index)) {
            answer.result = static_cast<std::uint32_t>(entry->processId);
            answer.requestCount = entry->requestCount;
            answer.status = kStatusDone;
        }
    } else if (const auto verdict = verdictOfCommand(request.command)) {
        if (table.setVerdict(request.processId, *verdict)) {
            answer.status = kStatusDone;
        }
    }
    return answer;
}
