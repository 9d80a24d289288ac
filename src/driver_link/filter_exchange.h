#pragma once

#include <cstdint>
#include <string>

#include "control_device.h"
#include "filter_packet.h"

// Opens the device when it is not open yet, or no longer answered. False when it cannot
// be opened; the caller then skips its device work and the next operation tries again.
bool ensureDeviceOpen(ControlDevice& device);

// Sends one command and reads the answer into buffer. True only when both transfers
// succeeded and a complete answer with status kStatusDone arrived; callers read
// buffer.packet.result and requestCount at once, since the next exchange overwrites them.
bool exchangePacket(ControlDevice& device, PacketBuffer& buffer, FilterCommand command,
                    std::int32_t processId, std::uint32_t index);

// The program path the driver appended to a ReadEntry answer now in buffer (its bytes up to
// the NUL), or empty when the answer carries none.
std::string answerProgramPath(const PacketBuffer& buffer);
