/*
 * Translates between a client's own positions and the table's by walking the table in order and
 * counting the entries the client sees. For root the two are the same.
 */
#include "entry_view.h"

std::uint32_t EntryView::count(const ProcessTable& table) const {
    if (seesAll()) {
        return static_cast<std::uint32_t>(table.size());
    }
    std::uint32_t seen = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        seen += sees(*table.entry(i)) ? 1 : 0;
    }
    return seen;
}

std::optional<std::size_t> EntryView::tableIndex(const ProcessTable& table,
                                                 std::uint32_t viewIndex) const {
    if (seesAll()) {
        return viewIndex < table.size() ? std::optional<std::size_t>(viewIndex) : std::nullopt;
    }
    std::uint32_t seen = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        // seen advances only at visible entries: for user 5 and entries of users 7, 5, 5,
        // viewIndex 1 gives 2.
        if (sees(*table.entry(i)) && seen++ == viewIndex) {
            return i;
        }
    }
    return std::nullopt;
}
