/*
 * Runs decideAccess over a table of program standings, with the shut-off on and off, and compares
 * each decision with its row field by field.
 */
#include "access_decision.h"

#include <gtest/gtest.h>

namespace {

TEST(AccessDecision, FollowsTheShutOffThenTheListsThenAsks) {
    struct Expected {
        // Block and allow do not exclude each other: a program on both lists expects both to be
        // true, with announce and noteProcess as well.
        bool block, allow, askUser, announce, noteProcess;
        // Rows that give five values leave this false; only a program on no list, where the lists
        // apply, expects its answer to be kept.
        bool keepAnswer = false;
    };
    const struct {
        const char* name;
        // With listsApply false, answeredAllowed decides: left out, the user is asked; true
        // allows; false blocks even a program marked allowed.
        ProgramStanding program;
        // When true, the rows expect block alone, even for a program that is allowed.
        bool shutOff;
        Expected expected;
    } cases[] = {
        {"shut off, unknown program", {}, true, {true, false, false, false, false}},
        {"shut off, allowed program",
         {true, true, false, false},
         true,
         {true, false, false, false, false}},
        {"unidentified: no verdict", {}, false, {false, false, false, false, false}},
        {"on no list: asked, the answer kept",
         {true, false, false, false},
         false,
         {false, false, true, false, false, true}},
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
        // A name the lists do not apply to: the lists neither decide nor learn anything.
        {"lists do not apply, listed: asked, the answer not kept",
         {.identified = true, .allowed = true, .blocked = true, .listsApply = false},
         false,
         {false, false, true, false, false, false}},
        {"lists do not apply, allowed this run",
         {.identified = true, .listsApply = false, .answeredAllowed = true},
         false,
         {false, true, false, false, false}},
        {"lists do not apply, blocked this run",
         {.identified = true, .allowed = true, .listsApply = false, .answeredAllowed = false},
         false,
         {true, false, false, false, false}},
        {"lists do not apply, shut off",
         {.identified = true, .listsApply = false, .answeredAllowed = true},
         true,
         {true, false, false, false, false}},
    };
    for (const auto& c : cases) {
        // The checks below carry on after a failure, so this name is what ties each one to its
        // row.
        SCOPED_TRACE(c.name);
        const AccessDecision decision = decideAccess(c.program, c.shutOff);
        EXPECT_EQ(decision.block, c.expected.block);
        EXPECT_EQ(decision.allow, c.expected.allow);
        EXPECT_EQ(decision.askUser, c.expected.askUser);
        EXPECT_EQ(decision.announce, c.expected.announce);
        EXPECT_EQ(decision.noteProcess, c.expected.noteProcess);
        EXPECT_EQ(decision.keepAnswer, c.expected.keepAnswer);
    }
}

}  // namespace
