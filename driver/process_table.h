#pragma once

// The driver's list of processes that asked for a camera, in arrival order. Entries
// keep their place; a process id can appear again later when the id was reused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class Verdict : std::uint8_t { None, Pause, Block, Allow };

// One run of one program: the process's start time and its exec generation, as the kernel
// guard reads them. A verdict holds for exactly one image.
struct ProcessImage {
    std::uint64_t startTime = 0;
    std::uint64_t execId = 0;
    bool operator==(const ProcessImage&) const = default;
};

struct ProcessTableEntry {
    std::int32_t processId;
    std::uint32_t requestCount;
    Verdict verdict;
    ProcessImage image;
    // The program's name when the process first asked (program_name.h); empty when none
    // could be given.
    std::string programPath;
    // The real user id the process asked as: the user whose entry it is.
    std::uint32_t user = 0;
};

class ProcessTable {
public:
    std::size_t size() const { return entries_.size(); }
    std::optional<ProcessTableEntry> entryAt(std::size_t index) const;
    ProcessTableEntry* entry(std::size_t index);
    const ProcessTableEntry* entry(std::size_t index) const;
    // The newest entry of that process id, or null.
    ProcessTableEntry* find(std::int32_t processId);
    const ProcessTableEntry* find(std::int32_t processId) const;

    ProcessTableEntry& append(std::int32_t processId, std::uint32_t requestCount = 0,
                              ProcessImage image = {}, std::string programPath = {},
                              std::uint32_t user = 0);
    void removeAt(std::size_t index);

private:
    std::vector<ProcessTableEntry> entries_;
};
