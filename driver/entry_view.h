#pragma once

// The entries of the process list that one client sees. Who asks for a camera is private: a
// client connected as root sees every entry, any other only those of its own user's processes,
// and counts and names them by its own positions (0 is that user's oldest entry).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "process_table.h"

class EntryView {
public:
    explicit EntryView(uid_t clientUser) : user_(clientUser) {}

    bool seesAll() const { return user_ == 0; }
    bool sees(const ProcessTableEntry& entry) const { return seesAll() || entry.user == user_; }
    std::uint32_t count(const ProcessTable& table) const;
    // The table position of the entry this client reads at viewIndex; none past its end.
    std::optional<std::size_t> tableIndex(const ProcessTable& table, std::uint32_t viewIndex) const;

private:
    uid_t user_;
};
