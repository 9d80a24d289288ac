#pragma once

// Reads tarqd's camera activity over a control device: the cameras' uses now and the history,
// newest first. Plain C++ (no Qt), for the window and for tests alike.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control_device.h"
#include "filter_packet.h"

// A process that holds a camera open now (ReadUse).
struct CameraUseRecord {
    std::int32_t processId = 0;
    std::uint32_t user = 0;
    std::int64_t beganMs = 0;  // milliseconds since the epoch
    std::string program;       // as tarqd names it; empty when it could not
    std::string camera;        // the node's path
};

// One event of the history (ReadHistory).
struct HistoryRecord {
    std::int64_t id = 0;
    std::int64_t timeMs = 0;
    std::uint32_t kind = 0;  // HistoryEventKind
    std::int32_t processId = 0;
    std::uint32_t user = 0;
    std::uint32_t value = 0;   // a use's duration in ms (kUseGoingOn), a verdict's command
    std::uint32_t source = 0;  // a verdict's kVerdictSource*
    std::uint32_t actor = 0;   // the user of the client that gave a verdict
    std::string program;
    std::string camera;
};

// The record in a done answer now in buffer.
CameraUseRecord decodeUseRecord(const PacketBuffer& buffer);
HistoryRecord decodeHistoryRecord(const PacketBuffer& buffer);

// Every use the connection's user may see, oldest first, reading no more than kMaxReadUses;
// none when an exchange failed or the driver does not offer activity (it refuses CountUses).
inline constexpr std::uint32_t kMaxReadUses = 1024;
std::optional<std::vector<CameraUseRecord>> readCameraUses(ControlDevice& device);

// Up to count events older than beforeId (0: from the newest), newest first; fewer at the
// history's end (a driver without a history refuses the first ReadHistory: an empty page).
// None when the first exchange failed.
std::optional<std::vector<HistoryRecord>> readHistoryPage(ControlDevice& device,
                                                          std::int64_t beforeId, std::size_t count);
