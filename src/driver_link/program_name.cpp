/*
 * Recognises sandbox names and takes a Flatpak app ID out of key file text. The parser walks the
 * lines as views into the caller's text, remembers the one name it accepts and puts it through the
 * validity check last, so a non-empty result has passed that check.
 */
#include "program_name.h"

#include <optional>

namespace {

constexpr std::size_t kLongestAppId = 255;

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r";
    const std::size_t first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

bool isAppIdCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

}  // namespace

bool isSandboxName(std::string_view name) {
    return name.starts_with(kFlatpakNamePrefix);
}

bool isValidFlatpakAppId(std::string_view appId) {
    if (appId.empty() || appId.size() > kLongestAppId) {
        return false;
    }
    std::size_t parts = 1;
    // Starting as if after a dot lets one test refuse both a leading dot and two in a row; a
    // trailing dot is caught after the loop. "org.app" counts two parts, "app" only one.
    char previous = '.';
    for (const char c : appId) {
        if (!isAppIdCharacter(c) || (c == '.' && previous == '.')) {
            return false;
        }
        parts += c == '.' ? 1 : 0;
        previous = c;
    }
    return previous != '.' && parts >= 2;
}

std::string flatpakAppIdFromInfo(std::string_view keyFile) {
    bool inApplication = false;
    std::optional<std::string_view> name;
    while (!keyFile.empty()) {
        const std::size_t end = keyFile.find('\n');
        const std::string_view line = trimmed(keyFile.substr(0, end));
        keyFile = end == std::string_view::npos ? std::string_view() : keyFile.substr(end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            // Another group's header ends the match, but a name already found is kept, so a
            // repeated [Application] group cannot supply a second one.
            inApplication = line == "[Application]";
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!inApplication || equals == std::string_view::npos ||
            trimmed(line.substr(0, equals)) != "name") {
            continue;
        }
        // Two names leave it open which one Flatpak itself went by.
        if (name) {
            return {};
        }
        name = trimmed(line.substr(equals + 1));
    }
    if (!name || !isValidFlatpakAppId(*name)) {
        return {};
    }
    return std::string(*name);
}
