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

FilterPacket answerRequest(ProcessTable& table, const FilterPacket& request) {
    FilterPacket answer{request.command, request.processId, request.index, 0, 0, kStatusRefused};
    if (request.command == CountEntries) {
        answer.result = static_cast<std::uint32_t>(table.size());
        answer.status = kStatusDone;
    } else if (request.command == ReadEntry) {
        if (const ProcessTableEntry* entry = std::as_const(table).entry(request.index)) {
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

std::string_view answerPath(const ProcessTable& table, const FilterPacket& request,
                            const FilterPacket& answer) {
    if (request.command != ReadEntry || answer.status != kStatusDone) {
        return {};
    }
    const ProcessTableEntry* entry = table.entry(request.index);
    return entry != nullptr ? std::string_view(entry->programPath) : std::string_view();
}
