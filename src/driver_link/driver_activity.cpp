/*
 * Turns the driver's answers about camera activity into records, one exchange per record. Both
 * readers reuse a single buffer that the next exchange overwrites, so each record is decoded, its
 * texts copied out, before another request goes out. The uses are read by position up to a count
 * asked for first; the history has no count, and each event's id becomes the cursor for the next
 * older one. A refusal while reading ends the list normally.
 */
#include "driver_activity.h"

#include <algorithm>

#include "filter_exchange.h"

namespace {

// Joined as unsigned words, so a low word with its top bit set cannot spill its sign into the high
// half. Low 5 and high 1 give 4294967301.
std::int64_t wideWord(const std::byte* words, std::size_t low) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(readWord(words, low)) |
                                     (static_cast<std::uint64_t>(readWord(words, low + 1)) << 32));
}

// The two NUL-ended texts after the record's words; a text without its NUL within the answer
// is not whole and is taken as empty.
void readTexts(const PacketBuffer& buffer, std::size_t words, std::string& program,
               std::string& camera) {
    const auto* begin = reinterpret_cast<const char*>(buffer.rest.data()) + 4 * words;
    // The texts may fill an answer's 5004 bytes less its 24-byte head, so the search covers 4980
    // bytes of rest, not its whole length.
    const auto* end =
        reinterpret_cast<const char*>(buffer.rest.data()) + (kAnswerLimit - kAnswerSize);
    const auto* nul = std::find(begin, end, '\0');
    if (nul == end) {
        return;
    }
    program.assign(begin, nul);
    const auto* cameraNul = std::find(nul + 1, end, '\0');
    if (cameraNul != end) {
        camera.assign(nul + 1, cameraNul);
    }
}

}  // namespace

CameraUseRecord decodeUseRecord(const PacketBuffer& buffer) {
    CameraUseRecord use;
    use.processId = static_cast<std::int32_t>(buffer.packet.result);
    use.user = buffer.packet.requestCount;
    use.beganMs = wideWord(buffer.rest.data(), 0);
    readTexts(buffer, kUseRecordWords, use.program, use.camera);
    return use;
}

HistoryRecord decodeHistoryRecord(const PacketBuffer& buffer) {
    const std::byte* words = buffer.rest.data();
    HistoryRecord record;
    record.processId = static_cast<std::int32_t>(buffer.packet.result);
    record.user = buffer.packet.requestCount;
    record.id = wideWord(words, HistoryIdLow);
    record.timeMs = wideWord(words, HistoryTimeLow);
    record.kind = readWord(words, HistoryKindWord);
    record.value = readWord(words, HistoryValue);
    record.source = readWord(words, HistorySource);
    record.actor = readWord(words, HistoryActor);
    readTexts(buffer, kHistoryRecordWords, record.program, record.camera);
    return record;
}

std::optional<std::vector<CameraUseRecord>> readCameraUses(ControlDevice& device) {
    PacketBuffer buffer{};
    if (!exchangePacket(device, buffer, CountUses, 0, 0)) {
        return std::nullopt;
    }
    // Copied out before the loop, whose exchanges overwrite result. A claimed count of 5000 is cut
    // to 1024 reads.
    const std::uint32_t count = std::min(buffer.packet.result, kMaxReadUses);
    std::vector<CameraUseRecord> uses;
    for (std::uint32_t i = 0; i < count; ++i) {
        const ExchangeOutcome outcome = exchangeWithDriver(device, buffer, ReadUse, 0, i);
        if (outcome == ExchangeOutcome::Refused) {
            break;  // the uses ended meanwhile: the rest are gone
        }
        // The uses read so far are dropped, so a partial list is not returned as the current
        // state.
        if (outcome != ExchangeOutcome::Done) {
            return std::nullopt;
        }
        uses.push_back(decodeUseRecord(buffer));
    }
    return uses;
}

std::optional<std::vector<HistoryRecord>> readHistoryPage(ControlDevice& device,
                                                          std::int64_t beforeId,
                                                          std::size_t count) {
    std::vector<HistoryRecord> page;
    PacketBuffer buffer{};
    while (page.size() < count) {
        // The reverse of wideWord: 4294967301 goes out as index 5 and result 1.
        const auto cursor = static_cast<std::uint64_t>(beforeId);
        const ExchangeOutcome outcome =
            exchangeWithDriver(device, buffer, ReadHistory, 0, static_cast<std::uint32_t>(cursor),
                               static_cast<std::uint32_t>(cursor >> 32));
        if (outcome == ExchangeOutcome::Refused) {
            break;  // the history's end
        }
        if (outcome != ExchangeOutcome::Done) {
            if (page.empty()) {
                return std::nullopt;
            }
            break;
        }
        page.push_back(decodeHistoryRecord(buffer));
        beforeId = page.back().id;
        // A cursor of 0 would ask for the newest event again and start the history over.
        if (beforeId <= 1) {
            break;
        }
    }
    return page;
}
