/*
 * Checks how control requests are decoded and answered over a ProcessTable. An EntryView made for
 * the client's uid decides what an index means: uid 0 sees the whole table, another user just the
 * entries appended with that uid. answerRequest gives the numbers, and answerPath then takes the
 * request and that answer to give the program's path. verdictEntry goes the other way, from an
 * index in the view back to a position in the table.
 */
#include "control_request.h"

#include <gtest/gtest.h>

namespace {

// A case's name as a test name: letters and digits, the rest underscores.
template <class Info>
std::string caseName(const Info& info) {
    // Works for both case types, as each has a name field. Two names that differ just in
    // punctuation would become one test name, which gtest refuses.
    std::string name = info.param.name;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

struct RequestCase {
    const char* name;
    FilterPacket request;
    uid_t client;
    std::uint32_t status;
    // The number of entries in view for CountEntries, the process id for ReadEntry, and 0 when
    // refused.
    std::uint32_t result;
    std::uint32_t requestCount;
    // Empty unless an entry was read.
    const char* program;
};

void PrintTo(const RequestCase& c, std::ostream* out) {
    *out << c.name;
}

constexpr uid_t kAlice = 1000;
constexpr uid_t kBob = 1001;

// The table: 4101 (alice's, 3 requests), 4200 (bob's, 2), 4102 (alice's, 1).
const RequestCase kCases[] = {
    {"root counts all", {CountEntries, 0, 0, 0, 0, 0}, 0, kStatusDone, 3, 0, ""},
    {"alice counts hers", {CountEntries, 0, 0, 0, 0, 0}, kAlice, kStatusDone, 2, 0, ""},
    {"a user without entries", {CountEntries, 0, 0, 0, 0, 0}, 1002, kStatusDone, 0, 0, ""},
    {"root reads the second", {ReadEntry, 0, 1, 0, 0, 0}, 0, kStatusDone, 4200, 2, "/bin/b"},
    {"alice reads her second", {ReadEntry, 0, 1, 0, 0, 0}, kAlice, kStatusDone, 4102, 1, "/bin/c"},
    {"bob reads his first", {ReadEntry, 0, 0, 0, 0, 0}, kBob, kStatusDone, 4200, 2, "/bin/b"},
    {"bob past his end", {ReadEntry, 0, 1, 0, 0, 0}, kBob, kStatusRefused, 0, 0, ""},
    {"far past the end", {ReadEntry, 0, 0xffffffff, 0, 0, 0}, 0, kStatusRefused, 0, 0, ""},
    // The owner answers verdicts; counts of changes and devices too.
    {"verdict", {Allow, 4101, 0, 0, 0, 0}, 0, kStatusRefused, 0, 0, ""},
    {"unknown command", {99, 4101, 0, 0, 0, 0}, 0, kStatusRefused, 0, 0, ""},
};

class AnswerRequest : public ::testing::TestWithParam<RequestCase> {
protected:
    AnswerRequest() {
        // Appending order fixes the positions: alice's entries are 0 and 2, so her index 1 reads
        // 4102, while root's index 1 reads 4200.
        table.append(4101, 3, {}, "/bin/a", kAlice);
        table.append(4200, 2, {}, "/bin/b", kBob);
        table.append(4102, 1, {}, "/bin/c", kAlice);
    }
    ProcessTable table;
};

TEST_P(AnswerRequest, AnswersOverTheClientsViewAndEchoesTheRequest) {
    const RequestCase& c = GetParam();
    const EntryView view(c.client);
    const FilterPacket answer = answerRequest(table, c.request, view);
    EXPECT_EQ(answer.command, c.request.command);
    EXPECT_EQ(answer.processId, c.request.processId);
    EXPECT_EQ(answer.index, c.request.index);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.result, c.result);
    EXPECT_EQ(answer.requestCount, c.requestCount);
    EXPECT_EQ(answerPath(table, c.request, answer, view), c.program);
}

INSTANTIATE_TEST_SUITE_P(Cases, AnswerRequest, ::testing::ValuesIn(kCases),
                         caseName<::testing::TestParamInfo<RequestCase>>);

struct VerdictCase {
    const char* name;
    uid_t client;
    std::int32_t processId;
    // Counted in the client's view, not in the table.
    std::uint32_t index;
    std::optional<std::size_t> entry;  // the table position it names
};

void PrintTo(const VerdictCase& c, std::ostream* out) {
    *out << c.name;
}

// The table: 4101 (alice's), 4200 (bob's), 4101 again (alice's: the id came back).
const VerdictCase kVerdictCases[] = {
    {"root, the first entry", 0, 4101, 0, 0},
    {"root, the id's newer entry", 0, 4101, 2, 2},
    {"root, an index of another process", 0, 4101, 1, std::nullopt},
    {"alice, her second entry", kAlice, 4101, 1, 2},
    {"alice, bob's process by its root index", kAlice, 4200, 1, std::nullopt},
    {"bob, his own", kBob, 4200, 0, 1},
    {"bob, alice's process", kBob, 4101, 0, std::nullopt},
    {"past the end", 0, 4101, 3, std::nullopt},
};

class VerdictEntry : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(VerdictEntry, NamesTheEntryOnlyWhenItIsOfThatProcessInTheClientsView) {
    ProcessTable table;
    table.append(4101, 1, {}, "/bin/a", kAlice);
    table.append(4200, 1, {}, "/bin/b", kBob);
    table.append(4101, 1, {}, "/bin/c", kAlice);
    const VerdictCase& c = GetParam();
    // The index picks the entry and the process id must then match it. Alice's index 1 is position
    // 2, process 4101; with 4200 in the request the result is empty, although root's index 1 is
    // that process.
    EXPECT_EQ(verdictEntry(table, {Allow, c.processId, c.index, 0, 0, 0}, EntryView(c.client)),
              c.entry);
}

INSTANTIATE_TEST_SUITE_P(Cases, VerdictEntry, ::testing::ValuesIn(kVerdictCases),
                         caseName<::testing::TestParamInfo<VerdictCase>>);

TEST(DecodeRequest, TakesExactlySixteenBytes) {
    // As large as an answer, so the loop below can offer lengths above sixteen without reading
    // past the array.
    std::byte message[kAnswerSize]{};
    writeWord(message, 0, ReadEntry);
    // Read back as a signed 32 bit number, 0xfffffffe is -2.
    writeWord(message, 1, 0xfffffffe);
    writeWord(message, 2, 7);
    const auto request = decodeRequest(message, kRequestSize);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->command, static_cast<std::uint32_t>(ReadEntry));
    EXPECT_EQ(request->processId, -2);
    EXPECT_EQ(request->index, 7u);

    // One byte short or over is refused as well; the bytes are those that decoded above, so the
    // size alone decides.
    for (const std::size_t size : {0ul, 4ul, 15ul, 17ul, kAnswerSize}) {
        EXPECT_FALSE(decodeRequest(message, size)) << size;
    }
}

}  // namespace
