/*
 * Turns a camera use or a history event into the bytes of one answer: the request's command,
 * process and index echoed back, the record's 32-bit words, then the two texts. Both record
 * encoders only choose their words and leave the layout and the size limit to encodeRecordAnswer.
 * Signed 64-bit ids and times travel as a low and a high word, and historyCursor joins such a pair
 * again from a request.
 */
#include "activity_answers.h"

#include <algorithm>
#include <cstring>

#include "control_request.h"

namespace {

std::uint32_t lowWord(std::int64_t value) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) & 0xFFFFFFFFu);
}

std::uint32_t highWord(std::int64_t value) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) >> 32);
}

FilterPacket doneAnswer(const FilterPacket& request, std::int32_t process, std::uint32_t user) {
    return {request.command,
            request.processId,
            request.index,
            static_cast<std::uint32_t>(process),
            user,
            kStatusDone};
}

}  // namespace

std::vector<std::byte> encodeRecordAnswer(const FilterPacket& answer,
                                          const std::vector<std::uint32_t>& words,
                                          std::string_view program, std::string_view camera) {
    std::vector<std::byte> message = encodeAnswer(answer);
    const std::size_t wordsEnd = message.size() + 4 * words.size();
    message.resize(wordsEnd);
    for (std::size_t i = 0; i < words.size(); ++i) {
        writeWord(message.data() + kAnswerSize, i, words[i]);
    }
    // Both NULs always fit; the camera's short path first, then the program's if room is left.
    const std::size_t room = kAnswerLimit - wordsEnd - 2;
    // The words must leave at least two bytes of the limit, as room is unsigned and would wrap
    // round.
    if (camera.size() > room) {
        camera = {};
    }
    // With a room of 100 and a camera path of 30 bytes, a program of 70 bytes is sent and one of
    // 71 is sent empty.
    if (program.size() > room - camera.size()) {
        program = {};
    }
    // The program goes first although it was fitted last. resize fills with zeros, which gives
    // each text its NUL.
    for (const std::string_view text : {program, camera}) {
        const std::size_t at = message.size();
        message.resize(at + text.size() + 1);
        std::memcpy(message.data() + at, text.data(), text.size());
    }
    return message;
}

std::vector<std::byte> encodeUseAnswer(const FilterPacket& request, const CameraUse& use) {
    return encodeRecordAnswer(doneAnswer(request, use.process, use.user),
                              {lowWord(use.beganMs), highWord(use.beganMs)}, use.program,
                              use.camera);
}

std::vector<std::byte> encodeHistoryAnswer(const FilterPacket& request, const HistoryEvent& event) {
    std::vector<std::uint32_t> words(kHistoryRecordWords, 0);
    words[HistoryIdLow] = lowWord(event.id);
    words[HistoryIdHigh] = highWord(event.id);
    words[HistoryTimeLow] = lowWord(event.timeMs);
    words[HistoryTimeHigh] = highWord(event.timeMs);
    words[HistoryKindWord] = static_cast<std::uint32_t>(event.kind);
    if (event.kind == HistoryKind::Use) {
        // A use from 1000 to 4500 gives 3500. An end before the begin gives 0, and a very long use
        // stops at kUseGoingOn - 1, so that a finished use never reads as one still going on.
        words[HistoryValue] = event.endMs ? static_cast<std::uint32_t>(std::clamp<std::int64_t>(
                                                *event.endMs - event.timeMs, 0, kUseGoingOn - 1))
                                          : kUseGoingOn;
    } else if (event.kind == HistoryKind::Verdict) {
        words[HistoryValue] = event.verdict;
        words[HistorySource] = event.source;
        words[HistoryActor] = event.actor;
    }
    return encodeRecordAnswer(doneAnswer(request, event.process, event.user), words, event.program,
                              event.camera);
}

std::int64_t historyCursor(const FilterPacket& request) {
    // The request's result word carries the high half: result 1 and index 5 give 4294967301.
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(request.result) << 32) |
                                     request.index);
}
