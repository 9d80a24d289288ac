#pragma once

// The driver's list of processes that asked for a camera, in arrival order. Entries
// keep their place; a process id can appear again later when the id was reused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

enum class Verdict : std::uint8_t { None, Pause, Block, Allow };

struct ProcessTableEntry {
    std::int32_t processId;
    std::uint32_t requestCount;
    Verdict verdict;
};

class ProcessTable {
public:
    std::size_t size() const { return entries_.size(); }
    std::optional<ProcessTableEntry> entryAt(std::size_t index) const;
    ProcessTableEntry* entry(std::size_t index);
    // The newest entry of that process id, or null.
    ProcessTableEntry* find(std::int32_t processId);
    const ProcessTableEntry* find(std::int32_t processId) const;

    ProcessTableEntry& append(std::int32_t processId, std::uint32_t requestCount = 0);
    void removeAt(std::size_t index);
    // Sets the verdict of the newest entry of that id; false when the id is not listed.
    bool setVerdict(std::int32_t processId, Verdict verdict);

private:
    std::vector<ProcessTableEntry> entries_;
};
