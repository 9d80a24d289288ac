#include "filter_list.h"

#include <algorithm>
#include <optional>

namespace {

char foldCase(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

struct NamePlace {
    std::size_t start;
    std::size_t behind;  // just past the name's NUL, or the list's end when it has none
};

struct ListScan {
    std::optional<NamePlace> found;
    std::size_t end;  // where the final NUL is (or would be): the place of "last"
};

// Walks the names up to the empty one that ends the list, finding the first equal to
// wanted. Safe on any bytes: a list that breaks off is read only as far as it goes.
ListScan scanList(const std::string& list, std::string_view wanted) {
    ListScan scan{std::nullopt, list.size()};
    std::size_t position = 0;
    while (position < list.size() && list[position] != '\0') {
        const std::size_t nameEnd = std::min(list.find('\0', position), list.size());
        const std::size_t behind = std::min(nameEnd + 1, list.size());
        if (!scan.found &&
            sameFilterName(std::string_view(list).substr(position, nameEnd - position), wanted)) {
            scan.found = NamePlace{position, behind};
        }
        position = behind;
    }
    scan.end = std::min(position, list.size());
    return scan;
}

}  // namespace

const char* filterListName(FilterListKind list) {
    return list == FilterListKind::upper ? "UpperFilters" : "LowerFilters";
}

bool sameFilterName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return foldCase(x) == foldCase(y);
           });
}

bool editFilterList(std::string& list, FilterAction action, std::string_view filterName,
                    std::string_view referenceName) {
    // Bytes stored by someone else may lack their closing NULs; complete them, so that an
    // edit never runs two names together. No bytes at all complete to the empty list.
    if (list.empty() || list.back() != '\0') {
        list.push_back('\0');
    }
    if (scanList(list, {}).end == list.size()) {
        list.push_back('\0');
    }

    if (action == FilterAction::remove) {
        const ListScan scan = scanList(list, filterName);
        if (!scan.found) {
            return false;
        }
        list.erase(scan.found->start, scan.found->behind - scan.found->start);
        if (list.size() <= 1) {
            list.clear();
        }
        return true;
    }

    const ListScan scan = scanList(list, referenceName);
    std::size_t position = 0;
    switch (action) {
        case FilterAction::first:
            position = 0;
            break;
        case FilterAction::last:
            position = scan.end;
            break;
        case FilterAction::before:
            position = scan.found ? scan.found->start : 0;
            break;
        case FilterAction::after:
            position = scan.found ? scan.found->behind : scan.end;
            break;
        case FilterAction::remove:
            break;
    }
    std::string inserted(filterName);
    inserted.push_back('\0');
    list.insert(position, inserted);
    return true;
}
