#pragma once

// camwarden's command line, read before Qt starts, so that --help and --version need no
// display. Qt's own options that camwarden knows of go through to Qt untouched.

#include <string>
#include <vector>

// EX_USAGE, as tarqd answers a bad command line too.
inline constexpr int kCommandLineUsageStatus = 64;

struct ProgramCommandLine {
    enum class Action { Run, ShowHelp, ShowVersion, Refuse };
    Action action = Action::Run;
    // The text to print: the usage or version on standard output, or on standard error the
    // reason of a refusal followed by the usage.
    std::string message;
};

// `arguments` without the program's own name.
ProgramCommandLine parseProgramCommandLine(const std::vector<std::string>& arguments);

std::string programUsage();
std::string programVersion();
