// Windows names users by security identifiers, not numbers, and its driver names no
// sandbox: no process has an owner here that the lists would have to doubt.

#include "process_owner.h"

std::optional<ProcessOwner> queryProcessOwner(std::int32_t) {
    return std::nullopt;
}

std::optional<std::uint32_t> ownRealUser() {
    return std::nullopt;
}
