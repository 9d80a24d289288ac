#include "filter_exchange.h"

#include <algorithm>

namespace {

using std::chrono::milliseconds;

// A walk's remaining allowance is handed to the transport in these steps, so that the
// socket's time-outs change once per step of waiting rather than at every exchange.
constexpr milliseconds kAllowanceStep{10};

// How long this exchange may wait: the device's time-out, or less when a walk's allowance
// has less left (zero when it is spent).
milliseconds waitFor(const ControlDevice& device) {
    const WaitAllowance* allowance = device.sharedAllowance();
    if (allowance == nullptr) {
        return device.timeout();
    }
    const auto left = std::chrono::floor<milliseconds>(allowance->left());
    return std::min(device.timeout(), left - left % kAllowanceStep);
}

bool echoes(const FilterPacket& answer, FilterCommand command, std::int32_t processId,
            std::uint32_t index) {
    return answer.command == command && answer.processId == processId && answer.index == index;
}

}  // namespace

bool ensureDeviceOpen(ControlDevice& device) {
    return device.open();
}

ExchangeOutcome exchangeWithDriver(ControlDevice& device, PacketBuffer& buffer,
                                   FilterCommand command, std::int32_t processId,
                                   std::uint32_t index, std::uint32_t requestResult) {
    // No look at whether the driver hung up, which would cost a system call per exchange:
    // the transfer finds that out by itself.
    if (!device.isOpen() && !device.open()) {
        return ExchangeOutcome::NoDevice;
    }
    const milliseconds wait = waitFor(device);
    if (wait <= milliseconds::zero()) {
        return ExchangeOutcome::Failed;
    }
    FilterPacket& packet = buffer.packet;
    packet.command = command;
    packet.processId = processId;
    packet.index = index;
    packet.result = requestResult;
    // A transfer that fails must not leave an earlier answer's status looking like success.
    packet.status = 0;
    // An answer of 24 bytes carries no path; nothing earlier must look like one.
    buffer.rest[0] = std::byte{0};

    WaitAllowance* allowance = device.sharedAllowance();
    const auto started = allowance != nullptr ? std::chrono::steady_clock::now()
                                              : std::chrono::steady_clock::time_point();
    const bool transferred = device.transfer(buffer, wait);
    if (allowance != nullptr) {
        allowance->spend(std::chrono::steady_clock::now() - started);
    }
    if (!transferred) {
        return ExchangeOutcome::Failed;
    }
    if (!echoes(packet, command, processId, index)) {
        // An answer to some other request: nothing in it may be acted on, and the
        // connection is out of step with the driver.
        device.close();
        packet.status = 0;
        return ExchangeOutcome::Failed;
    }
    return packet.status == kStatusDone ? ExchangeOutcome::Done : ExchangeOutcome::Refused;
}

bool exchangePacket(ControlDevice& device, PacketBuffer& buffer, FilterCommand command,
                    std::int32_t processId, std::uint32_t index) {
    return exchangeWithDriver(device, buffer, command, processId, index) == ExchangeOutcome::Done;
}

std::string answerProgramPath(const PacketBuffer& buffer) {
    const auto* begin = reinterpret_cast<const char*>(buffer.rest.data());
    const auto* end = begin + (kAnswerLimit - kAnswerSize);
    const auto* nul = std::find(begin, end, '\0');
    // Without its NUL within the answer, the text is not a whole path.
    return nul == end ? std::string() : std::string(begin, nul);
}
