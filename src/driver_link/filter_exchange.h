#pragma once

#include <cstdint>
#include <string>

#include "control_device.h"
#include "filter_packet.h"

// Opens the device when it is not open yet, or its driver hung up. False when it cannot be
// opened; the caller then skips its device work and the next operation tries again.
bool ensureDeviceOpen(ControlDevice& device);

enum class ExchangeOutcome {
    Done,      // the driver carried out the request
    Refused,   // the driver answered the request with a status other than kStatusDone
    Failed,    // no usable answer: see exchangeWithDriver
    NoDevice,  // the device could not be opened; nothing was sent
};

// Sends one command and reads the answer into buffer; callers read buffer.packet.result and
// requestCount at once, since the next exchange overwrites them. Only an answer that echoes
// the request's command, process id and index is taken: any other is out of step with the
// request and fails the exchange, closing the connection. Failed too when a transfer fails
// or times out, or a walk's allowance of waiting is spent.
// requestResult is the request's fourth word: 0 but where a command gives it a meaning (a
// verdict's source, the high word of a ReadHistory's event id).
ExchangeOutcome exchangeWithDriver(ControlDevice& device, PacketBuffer& buffer,
                                   FilterCommand command, std::int32_t processId,
                                   std::uint32_t index, std::uint32_t requestResult = 0);

// The same, true exactly when the outcome is Done.
bool exchangePacket(ControlDevice& device, PacketBuffer& buffer, FilterCommand command,
                    std::int32_t processId, std::uint32_t index);

// The program path the driver appended to a ReadEntry answer now in buffer (its bytes up to
// the NUL), or empty when the answer carries none.
std::string answerProgramPath(const PacketBuffer& buffer);
