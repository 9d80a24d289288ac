/*
 * Keeps process entries in the order they were appended and finds them by index or process id.
 * entryAt hands out a copy, while entry, find and append lead into the table's own storage: treat
 * those as stale after a later append or removeAt.
 */
#include "process_table.h"

#include <algorithm>
#include <utility>

std::optional<ProcessTableEntry> ProcessTable::entryAt(std::size_t index) const {
    if (index >= entries_.size()) {
        return std::nullopt;
    }
    return entries_[index];
}

ProcessTableEntry* ProcessTable::entry(std::size_t index) {
    // as_const picks the const overload; without it this function would call itself without end.
    return const_cast<ProcessTableEntry*>(std::as_const(*this).entry(index));
}

const ProcessTableEntry* ProcessTable::entry(std::size_t index) const {
    return index < entries_.size() ? &entries_[index] : nullptr;
}

ProcessTableEntry* ProcessTable::find(std::int32_t processId) {
    return const_cast<ProcessTableEntry*>(std::as_const(*this).find(processId));
}

const ProcessTableEntry* ProcessTable::find(std::int32_t processId) const {
    // Searched from the back, so the latest entry wins: with ids 5, 7, 5 a search for 5 gives
    // index 2.
    const auto it = std::find_if(entries_.rbegin(), entries_.rend(),
                                 [&](const auto& entry) { return entry.processId == processId; });
    return it == entries_.rend() ? nullptr : &*it;
}

ProcessTableEntry& ProcessTable::append(std::int32_t processId, std::uint32_t requestCount,
                                        ProcessImage image, std::string programPath,
                                        std::uint32_t user) {
    entries_.push_back(
        {processId, requestCount, Verdict::None, image, std::move(programPath), user});
    return entries_.back();
}

void ProcessTable::removeAt(std::size_t index) {
    // Later entries move down by one, so after removing index 1 the old index 2 is 1. An index
    // past the end changes nothing.
    if (index < entries_.size()) {
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
    }
}
