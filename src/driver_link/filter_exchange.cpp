#include "filter_exchange.h"

#include <algorithm>

bool ensureDeviceOpen(ControlDevice& device) {
    return device.open();
}

bool exchangePacket(ControlDevice& device, PacketBuffer& buffer, FilterCommand command,
                    std::int32_t processId, std::uint32_t index) {
    if (!ensureDeviceOpen(device)) {
        return false;
    }
    FilterPacket& packet = buffer.packet;
    packet.command = command;
    packet.processId = processId;
    packet.index = index;
    packet.result = 0;
    // A transfer that fails must not leave an earlier answer's status looking like success.
    packet.status = 0;
    // An answer of 24 bytes carries no path; nothing earlier must look like one.
    buffer.rest[0] = std::byte{0};
    if (!device.transfer(buffer)) {
        return false;
    }
    return packet.status == kStatusDone;
}

std::string answerProgramPath(const PacketBuffer& buffer) {
    const auto* begin = reinterpret_cast<const char*>(buffer.rest.data());
    const auto* end = begin + (kAnswerLimit - kAnswerSize);
    const auto* nul = std::find(begin, end, '\0');
    // Without its NUL within the answer, the text is not a whole path.
    return nul == end ? std::string() : std::string(begin, nul);
}
