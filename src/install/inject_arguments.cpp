#include "inject_arguments.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// True when the first min(n, length of keyword) characters of the n-character name equal
// the keyword's: every prefix matches, and so does anything that starts with the keyword.
bool matchesKeyword(std::string_view name, std::string_view keyword) {
    const std::size_t compared = std::min(name.size(), keyword.size());
    return name.substr(0, compared) == keyword.substr(0, compared);
}

}  // namespace

std::vector<std::string> splitArguments(std::string text) {
    // The text ends at its first NUL, as a C string would.
    text.resize(std::strlen(text.c_str()));
    const std::size_t end = text.size();

    // First pass: blanks between words become spaces, an opening quote becomes a space, and
    // each word's end (a blank or a closing quote) becomes a NUL.
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < end) {
        if (isBlank(text[i])) {
            text[i++] = ' ';
            continue;
        }
        ++count;
        if (text[i] == '"') {
            text[i] = ' ';
            const std::size_t close = text.find('"', i + 1);
            if (close == std::string::npos) {
                i = end;
            } else {
                text[close] = '\0';
                i = close + 1;
            }
        } else {
            while (i < end && !isBlank(text[i])) {
                ++i;
            }
            if (i < end) {
                text[i++] = '\0';
            }
        }
    }

    // Second pass: each word starts after the spaces before it. This also drops leading
    // spaces inside a quoted word (not tabs), and is why an empty quoted word stays a word.
    std::vector<std::string> words;
    words.reserve(count);
    std::size_t position = 0;
    for (std::size_t k = 0; k < count; ++k) {
        while (position < end && text[position] == ' ') {
            ++position;
        }
        const std::size_t wordEnd = std::min(text.find('\0', position), end);
        words.push_back(text.substr(position, wordEnd - position));
        position = wordEnd + 1;
    }
    return words;
}

std::optional<InjectArguments> parseInjectArguments(const std::vector<std::string>& words) {
    InjectArguments arguments;
    int plainWords = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word.empty() || (word[0] != '-' && word[0] != '/')) {
            if (plainWords == 0) {
                arguments.deviceName = word;
            } else if (plainWords == 1) {
                arguments.filterName = word;
            } else {
                return std::nullopt;
            }
            ++plainWords;
            continue;
        }

        std::string name = word.substr(1);
        std::transform(name.begin(), name.end(), name.begin(), [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        });
        // The order decides shortened names: "-l" must be lower, "-a" add.
        if (matchesKeyword(name, "upper")) {
            arguments.list = FilterListKind::upper;
        } else if (matchesKeyword(name, "lower")) {
            arguments.list = FilterListKind::lower;
        } else if (matchesKeyword(name, "first")) {
            arguments.action = FilterAction::first;
        } else if (matchesKeyword(name, "last")) {
            arguments.action = FilterAction::last;
        } else if (matchesKeyword(name, "add")) {
            arguments.action = FilterAction::first;
        } else if (matchesKeyword(name, "remove")) {
            arguments.action = FilterAction::remove;
        } else {
            // Only "before" and "after" are left, and both take the next word, which is
            // consumed even when the name turns out to be neither.
            if (i + 1 >= words.size()) {
                return std::nullopt;
            }
            arguments.referenceName = words[++i];
            if (matchesKeyword(name, "before")) {
                arguments.action = FilterAction::before;
            } else if (matchesKeyword(name, "after")) {
                arguments.action = FilterAction::after;
            } else {
                return std::nullopt;
            }
        }
    }
    if (plainWords < 2) {
        return std::nullopt;
    }
    if (arguments.action == FilterAction::remove) {
        arguments.referenceName = arguments.filterName;
    }
    return arguments;
}
