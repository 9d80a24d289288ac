/*
 * Checks how a request line becomes an InjectArguments value, in the two steps that produce it.
 * splitArguments cuts the text into words by blanks and quotes, and parseInjectArguments reads
 * options and plain names from those words. Both are driven by tables of named rows, and the parse
 * tests pass their text through splitArguments first, so they depend on its quoting rules too.
 */
#include "inject_arguments.h"

#include <gtest/gtest.h>

#include <cctype>

namespace {

// Builds the test's name from the row's. GoogleTest takes only letters, digits and underscores
// there and wants names unique in a suite, so "-b" becomes "_b" and a row called "/b" would clash
// with it.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name = info.param.name;
    for (char& c : name) {
        // The cast matters because isalnum is undefined for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

struct SplitCase {
    const char* name;
    // A std::string rather than a C string, so that a row can carry a NUL and the bytes after it.
    std::string text;
    std::vector<std::string> words;
};

// Without this GoogleTest would print the row as raw bytes.
void PrintTo(const SplitCase& c, std::ostream* out) {
    *out << c.name;
}

// A quote opens a quoted word only where a word begins. In "a b"c"d" the first word closes after
// b, then c starts a plain word, which keeps its quotes and ends up as c"d".
const SplitCase kSplitCases[] = {
    {"empty", "", {}},
    {"only blanks", " \t  \t", {}},
    {"spaces and tabs between words", "\t a \t\tb  ", {"a", "b"}},
    {"quoted word keeps its blanks", "\"USB Video Device\" tarq", {"USB Video Device", "tarq"}},
    {"quote inside a plain word is ordinary", "ab\"cd ef", {"ab\"cd", "ef"}},
    {"leading spaces of a quoted word go, tabs stay", "\"  x y\" \"\t z\"", {"x y", "\t z"}},
    {"empty quoted word", "\"\" tarq \"\"", {"", "tarq", ""}},
    {"word right after a closing quote", "\"a b\"c\"d\"", {"a b", "c\"d\""}},
    {"unclosed quote runs to the end", "dev \"a b ", {"dev", "a b "}},
    {"text ends at a NUL", std::string("a b\0c", 5), {"a", "b"}},
};

class SplitArguments : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitArguments, GivesTheWords) {
    EXPECT_EQ(splitArguments(GetParam().text), GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitArguments, ::testing::ValuesIn(kSplitCases),
                         caseName<SplitCase>);

struct ParseCase {
    const char* name;
    const char* arguments;
    std::optional<InjectArguments> expected;  // empty: invalid
};

void PrintTo(const ParseCase& c, std::ostream* out) {
    *out << c.name;
}

// The rows share the names dev and tarq, so only list, action and reference vary. For remove the
// reference repeats the filter's name, replacing one that -before had set.
InjectArguments request(FilterListKind list, FilterAction action, std::string reference = {}) {
    return {list, action, "dev", "tarq", std::move(reference)};
}

using enum FilterListKind;
using enum FilterAction;

// Options may stand anywhere, ignore case and may be shortened; a later one overrides an earlier
// one of its kind. -before and -after use up the next word, so "dev -before tarq" leaves a single
// plain word and is invalid.
const ParseCase kParseCases[] = {
    {"defaults", "dev tarq", request(upper, first)},
    {"-LOWER", "-LOWER dev tarq", request(lower, first)},
    {"/lower", "/lower dev tarq", request(lower, first)},
    {"-lowerfilters", "dev -lowerfilters tarq", request(lower, first)},
    {"-l is lower, not last", "-l dev tarq", request(lower, first)},
    {"a lone - is upper", "-lower dev tarq -", request(upper, first)},
    {"-a is add, not after", "-last dev tarq -a", request(upper, first)},
    {"-last", "dev tarq -last", request(upper, last)},
    {"-before takes the next word", "dev -before X tarq", request(upper, before, "X")},
    {"-b", "dev tarq /b X", request(upper, before, "X")},
    {"-after", "dev tarq -after X", request(upper, after, "X")},
    {"-af", "-af X dev tarq", request(upper, after, "X")},
    {"-remove names the filter", "dev -remove tarq", request(upper, remove, "tarq")},
    {"-r after -before", "dev -before X tarq -r", request(upper, remove, "tarq")},
    {"-upper after -lower", "-lower -UPPER dev tarq", request(upper, first)},
    {"empty quoted names", "\"\" \"\"", InjectArguments{upper, first, "", "", ""}},
    {"three plain words", "dev tarq more", std::nullopt},
    {"a single word", "dev", std::nullopt},
    {"only options", "-lower -last", std::nullopt},
    {"-before as last word", "dev tarq -before", std::nullopt},
    {"-before takes the filter name", "dev -before tarq", std::nullopt},
    {"unknown option", "-x dev tarq", std::nullopt},
    {"unknown option as last word", "dev tarq -x", std::nullopt},
};

class ParseInjectArguments : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseInjectArguments, ReadsOptionsAndNames) {
    const std::optional<InjectArguments> parsed =
        parseInjectArguments(splitArguments(GetParam().arguments));
    // Fatal on purpose: the comparisons below dereference expected, which is only allowed when
    // both sides hold a value.
    ASSERT_EQ(parsed.has_value(), GetParam().expected.has_value());
    if (parsed) {
        EXPECT_EQ(parsed->list, GetParam().expected->list);
        EXPECT_EQ(parsed->action, GetParam().expected->action);
        EXPECT_EQ(parsed->deviceName, GetParam().expected->deviceName);
        EXPECT_EQ(parsed->filterName, GetParam().expected->filterName);
        EXPECT_EQ(parsed->referenceName, GetParam().expected->referenceName);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseInjectArguments, ::testing::ValuesIn(kParseCases),
                         caseName<ParseCase>);

}  // namespace
