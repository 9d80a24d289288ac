#include "filter_exchange.h"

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
    if (!device.transfer(buffer)) {
        return false;
    }
    return packet.status == kStatusDone;
}
