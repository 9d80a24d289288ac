#pragma once

// The argument string of InjectFilter: split into words the way a command line is, then
// read as options, a device name and a filter name.

#include <optional>
#include <string>
#include <vector>

#include "filter_list_kind.h"

// Words of an argument string. Blanks are space and tab; a word that starts with a double
// quote runs to the next double quote (no escapes), any other word to the next blank. An
// empty result means there was no word at all.
std::vector<std::string> splitArguments(std::string text);

struct InjectArguments {
    FilterListKind list = FilterListKind::upper;
    FilterAction action = FilterAction::first;
    std::string deviceName;
    std::string filterName;
    // The name the filter goes before or after; for remove, the filter name itself.
    std::string referenceName;

    bool operator==(const InjectArguments&) const = default;
};

// Options start with '-' or '/' and may be shortened to any prefix (tried in a fixed order,
// so "-l" is lower and "-a" is add); "-before" and "-after" take the next word. Empty when
// the words are not a valid request.
std::optional<InjectArguments> parseInjectArguments(const std::vector<std::string>& words);
