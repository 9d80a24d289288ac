#include "log_text.h"

#include <cstdint>

namespace {

// The length of the valid UTF-8 sequence at text[at], or 0 when none starts there.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    std::size_t length = 0;
    std::uint32_t smallest = 0;
    std::uint32_t point = 0;
    if (lead < 0x80) {
        return 1;
    } else if ((lead & 0xe0) == 0xc0) {
        length = 2, smallest = 0x80, point = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, smallest = 0x800, point = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, smallest = 0x10000, point = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) {
            return 0;
        }
        point = (point << 6) | (byte(at + i) & 0x3f);
    }
    // Overlong forms, surrogates and points past Unicode's end are not UTF-8.
    if (point < smallest || (point >= 0xd800 && point <= 0xdfff) || point > 0x10ffff) {
        return 0;
    }
    // C1 controls (U+0080 to U+009F) steer terminals as the C0 ones do.
    if (point >= 0x80 && point <= 0x9f) {
        return 0;
    }
    return length;
}

void appendEscaped(std::string& out, std::uint8_t byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
}

}  // namespace

std::string escapeLogText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<std::uint8_t>(text[at]);
        if (byte == '\\') {
            out += "\\\\";
            ++at;
            continue;
        }
        if (byte < 0x20 || byte == 0x7f) {
            appendEscaped(out, byte);
            ++at;
            continue;
        }
        const std::size_t length = utf8SequenceLength(text, at);
        if (length == 0) {
            // A C1 control's two bytes, or a stray byte, each on its own.
            appendEscaped(out, byte);
            ++at;
            continue;
        }
        out.append(text.substr(at, length));
        at += length;
    }
    return out;
}
