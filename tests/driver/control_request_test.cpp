#include "control_request.h"

#include <gtest/gtest.h>

namespace {

struct RequestCase {
    const char* name;
    FilterPacket request;
    std::uint32_t status;
    std::uint32_t result;
    std::uint32_t requestCount;
};

void PrintTo(const RequestCase& c, std::ostream* out) {
    *out << c.name;
}

// The table holds 4101 (3 requests) and 4102 (1 request).
const RequestCase kCases[] = {
    {"count", {CountEntries, 0, 0, 0, 0, 0}, kStatusDone, 2, 0},
    {"read first", {ReadEntry, 0, 0, 0, 0, 0}, kStatusDone, 4101, 3},
    {"read last", {ReadEntry, 0, 1, 0, 0, 0}, kStatusDone, 4102, 1},
    {"read past the end", {ReadEntry, 0, 2, 0, 0, 0}, kStatusRefused, 0, 0},
    {"read far past the end", {ReadEntry, 0, 0xffffffff, 0, 0, 0}, kStatusRefused, 0, 0},
    {"allow listed", {Allow, 4101, 0, 0, 0, 0}, kStatusDone, 0, 0},
    {"block listed", {Block, 4102, 0, 0, 0, 0}, kStatusDone, 0, 0},
    {"pause listed", {Pause, 4102, 0, 0, 0, 0}, kStatusDone, 0, 0},
    {"allow unlisted", {Allow, 4103, 0, 0, 0, 0}, kStatusRefused, 0, 0},
    {"block id -1", {Block, -1, 0, 0, 0, 0}, kStatusRefused, 0, 0},
    {"unknown command", {99, 4101, 0, 0, 0, 0}, kStatusRefused, 0, 0},
};

class AnswerRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(AnswerRequest, AnswersAndEchoesTheRequest) {
    ProcessTable table;
    table.append(4101, 3);
    table.append(4102, 1);
    const RequestCase& c = GetParam();

    const FilterPacket answer = answerRequest(table, c.request);
    EXPECT_EQ(answer.command, c.request.command);
    EXPECT_EQ(answer.processId, c.request.processId);
    EXPECT_EQ(answer.index, c.request.index);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.result, c.result);
    EXPECT_EQ(answer.requestCount, c.requestCount);

    const auto verdict = verdictOfCommand(c.request.command);
    if (verdict && c.status == kStatusDone) {
        EXPECT_EQ(table.find(c.request.processId)->verdict, *verdict);
    } else {
        EXPECT_EQ(table.entryAt(0)->verdict, Verdict::None);
        EXPECT_EQ(table.entryAt(1)->verdict, Verdict::None);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AnswerRequest, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return name;
});

TEST(AnswerRequest, VerdictGoesToTheNewestProcessWithAReusedId) {
    ProcessTable table;
    table.append(4101);
    table.append(4200);
    table.append(4101);  // the id came back for another process
    answerRequest(table, {Block, 4101, 0, 0, 0, 0});
    EXPECT_EQ(table.entryAt(0)->verdict, Verdict::None);
    EXPECT_EQ(table.entryAt(2)->verdict, Verdict::Block);
}

TEST(DecodeRequest, TakesExactlySixteenBytes) {
    std::byte message[kAnswerSize]{};
    writeWord(message, 0, ReadEntry);
    writeWord(message, 1, 0xfffffffe);
    writeWord(message, 2, 7);
    const auto request = decodeRequest(message, kRequestSize);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->command, static_cast<std::uint32_t>(ReadEntry));
    EXPECT_EQ(request->processId, -2);
    EXPECT_EQ(request->index, 7u);

    for (const std::size_t size : {0ul, 4ul, 15ul, 17ul, kAnswerSize}) {
        EXPECT_FALSE(decodeRequest(message, size)) << size;
    }
}

}  // namespace
