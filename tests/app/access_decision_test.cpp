#include "access_decision.h"

#include <gtest/gtest.h>

namespace {

TEST(AccessDecision, FollowsTheShutOffThenTheListsThenAsks) {
    struct Expected {
        bool block, allow, askUser, announce, noteProcess;
    };
    const struct {
        const char* name;
        ProgramStanding program;
        bool shutOff;
        Expected expected;
    } cases[] = {
        {"shut off, unknown program", {}, true, {true, false, false, false, false}},
        {"shut off, allowed program",
         {true, true, false, false},
         true,
         {true, false, false, false, false}},
        {"unidentified: no verdict", {}, false, {false, false, false, false, false}},
        {"on no list: asked",
         {true, false, false, false},
         false,
         {false, false, true, false, false}},
        {"allowed, first use: announced",
         {true, true, false, false},
         false,
         {false, true, false, true, true}},
        {"allowed, announced before",
         {true, true, false, true},
         false,
         {false, true, false, false, true}},
        {"blocked", {true, false, true, false}, false, {true, false, false, false, true}},
        {"on both lists", {true, true, true, false}, false, {true, true, false, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AccessDecision decision = decideAccess(c.program, c.shutOff);
        EXPECT_EQ(decision.block, c.expected.block);
        EXPECT_EQ(decision.allow, c.expected.allow);
        EXPECT_EQ(decision.askUser, c.expected.askUser);
        EXPECT_EQ(decision.announce, c.expected.announce);
        EXPECT_EQ(decision.noteProcess, c.expected.noteProcess);
    }
}

}  // namespace
