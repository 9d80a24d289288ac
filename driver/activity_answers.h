#pragma once

// The answers to the camera-activity commands (ReadUse, ReadHistory): the answer's words,
// then a record of words and two NUL-ended texts, the program's name and the camera's node.
// A text that would not fit in the client's kAnswerLimit is sent empty, never cut, since a cut
// path would name another program.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "camera_uses.h"
#include "filter_packet.h"
#include "history_store.h"

// The bytes of an answer with its record words and texts.
std::vector<std::byte> encodeRecordAnswer(const FilterPacket& answer,
                                          const std::vector<std::uint32_t>& words,
                                          std::string_view program, std::string_view camera);

std::vector<std::byte> encodeUseAnswer(const FilterPacket& request, const CameraUse& use);
std::vector<std::byte> encodeHistoryAnswer(const FilterPacket& request, const HistoryEvent& event);

// The id before which a ReadHistory request asks for the newest event (0: none).
std::int64_t historyCursor(const FilterPacket& request);
