/*
 * Feeds argument lists, without the program's own name, to parseProgramCommandLine and compares
 * the chosen action and the message with a table. The table covers the program's own options, the
 * Qt options that are let through together with their values, and the words that are refused.
 * Parsing returns a plain result, so no application object is needed here.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include "camwarden_version.h"

namespace {

using Action = ProgramCommandLine::Action;

struct Case {
    std::vector<std::string> arguments;
    Action action;
    std::string inMessage;  // what the message must contain; empty: the message is empty
};

TEST(ProgramCommandLine, EachCommandLineRunsPrintsOrIsRefused) {
    const Case cases[] = {
        {{}, Action::Run, ""},
        {{"--help"}, Action::ShowHelp, "usage: camwarden"},
        {{"-h"}, Action::ShowHelp, "--version"},
        {{"--version"}, Action::ShowVersion, kCamwardenVersion},
        {{"-platform", "offscreen"}, Action::Run, ""},
        {{"--platform", "offscreen", "-style", "fusion", "-reverse"}, Action::Run, ""},
        {{"-session", "10d2f7a", "--version"}, Action::ShowVersion, "camwarden "},
        // An option's value is Qt's, whatever it looks like.
        {{"-platform", "--help"}, Action::Run, ""},
        {{"--bogus"}, Action::Refuse, "unknown option: --bogus\nusage: camwarden"},
        {{"--bogus", "--help"}, Action::Refuse, "unknown option: --bogus"},
        {{"-v"}, Action::Refuse, "unknown option: -v"},
        {{"-platform=offscreen"}, Action::Refuse, "unknown option: -platform=offscreen"},
        {{"-style"}, Action::Refuse, "-style needs a value"},
        {{"picture.png"}, Action::Refuse, "unexpected argument: picture.png"},
    };
    for (const Case& c : cases) {
        const std::string words = testing::PrintToString(c.arguments);
        const ProgramCommandLine parsed = parseProgramCommandLine(c.arguments);
        EXPECT_EQ(parsed.action, c.action) << words;
        // An empty expectation is checked as equality, because find("") succeeds in whatever text
        // it is given and would prove nothing.
        if (c.inMessage.empty()) {
            EXPECT_EQ(parsed.message, "") << words;
        } else {
            // A part is enough, but it may span lines: for --bogus the usage text has to follow
            // directly after the error line.
            EXPECT_NE(parsed.message.find(c.inMessage), std::string::npos)
                << words << ": " << parsed.message;
        }
    }
}

TEST(ProgramCommandLine, TheVersionIsTheProjectsOnItsOwnLine) {
    // Compares the whole text, so a missing or doubled newline fails as well.
    EXPECT_EQ(programVersion(), std::string("camwarden ") + kCamwardenVersion + "\n");
}

}  // namespace
