/*
 * Runs one table of edits through editFilterList and checks the two results of each: the bool
 * returned and the bytes left in the list, which is edited in place. A row gives the starting
 * list, the action and a reference name, while the name put in or taken out is "tarq" throughout.
 * The lists are compared as raw bytes, closing NULs included.
 */
#include "filter_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace {

// The stored form of a list of names.
std::string multiString(std::initializer_list<const char*> names) {
    std::string bytes;
    for (const char* name : names) {
        bytes += name;
        bytes.push_back('\0');
    }
    // {"A", "B"} becomes A, NUL, B, NUL, NUL: five bytes. An empty list is this one closing NUL,
    // which the cases keep apart from "" for no list.
    bytes.push_back('\0');
    return bytes;
}

struct EditCase {
    const char* name;
    std::string list;
    FilterAction action;
    // Used by the rows for before and after; the others pass an empty name.
    const char* reference;
    bool written;
    std::string result;
};

void PrintTo(const EditCase& c, std::ostream* out) {
    *out << c.name;
}

using enum FilterAction;

// Defined above kCases because objects of one file are initialized in order and the table copies
// this string.
const std::string kAB = multiString({"A", "B"});

const EditCase kCases[] = {
    {"first", kAB, first, "", true, multiString({"tarq", "A", "B"})},
    {"last", kAB, last, "", true, multiString({"A", "B", "tarq"})},
    {"before B", kAB, before, "B", true, multiString({"A", "tarq", "B"})},
    {"before absent X", kAB, before, "X", true, multiString({"tarq", "A", "B"})},
    {"before b ignores case", kAB, before, "b", true, multiString({"A", "tarq", "B"})},
    {"after A", kAB, after, "A", true, multiString({"A", "tarq", "B"})},
    {"after absent X", kAB, after, "X", true, multiString({"A", "B", "tarq"})},
    {"after the last name B", kAB, after, "B", true, multiString({"A", "B", "tarq"})},
    {"inserted again when present", multiString({"tarq"}), first, "", true,
     multiString({"tarq", "tarq"})},
    {"into the empty list", multiString({}), after, "A", true, multiString({"tarq"})},
    {"into no list", "", last, "", true, multiString({"tarq"})},
    {"closing NULs completed", std::string("A\0B", 3), last, "", true,
     multiString({"A", "B", "tarq"})},
    {"remove takes the first only", multiString({"A", "tarq", "B", "tarq"}), remove, "", true,
     multiString({"A", "B", "tarq"})},
    {"remove the only name, any case", multiString({"TARQ"}), remove, "", true, ""},
    {"remove an absent name", kAB, remove, "", false, kAB},
    {"remove from no list", "", remove, "", false, multiString({})},
};

class EditFilterList : public ::testing::TestWithParam<EditCase> {};

TEST_P(EditFilterList, EditsAtTheRightPlace) {
    const EditCase& c = GetParam();
    std::string list = c.list;
    EXPECT_EQ(editFilterList(list, c.action, "tarq", c.reference), c.written);
    EXPECT_EQ(list, c.result);
}

INSTANTIATE_TEST_SUITE_P(Cases, EditFilterList, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EditCase>& info) {
                             std::string name = info.param.name;
                             // A test name may hold only letters, digits and underscores, so
                             // "before B" becomes before_B.
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](unsigned char c) { return !std::isalnum(c); }, '_');
                             return name;
                         });

}  // namespace
