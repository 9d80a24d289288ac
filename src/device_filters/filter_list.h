#pragma once

// A device's filter list in its stored form, the bytes of a registry multi-string: each
// 8-bit name ends in a NUL and the list ends in one more NUL. The empty list is a single
// NUL; a list of no bytes at all means there is no list.

#include <string>
#include <string_view>

#include "filter_list_kind.h"

// The list's value name, which is also its file name: "UpperFilters" or "LowerFilters".
const char* filterListName(FilterListKind list);

// Names compared as the filter lists compare them: ASCII letters without regard to case.
bool sameFilterName(std::string_view a, std::string_view b);

// Applies one action to the list. Inserting always changes it, even when the name is
// already there. Removing takes out the first name equal to filterName and has nothing to
// write when there is none; a list emptied that way has no bytes left, so it is to be
// deleted. No bytes on entry are read as the empty list, and a list missing its closing
// NULs gets them first. True when the list is to be written back (or deleted).
bool editFilterList(std::string& list, FilterAction action, std::string_view filterName,
                    std::string_view referenceName);
