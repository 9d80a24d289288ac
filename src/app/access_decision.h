#pragma once

// What becomes of a process that asked for a camera, from what is known of its program.
// Plain data in, plain data out: the controller carries it out.

#include <optional>

// What is known of the process's program.
struct ProgramStanding {
    bool identified = false;  // its program path is known
    bool allowed = false;     // on the allowed list
    bool blocked = false;     // on the blocked list
    bool announced = false;   // its camera use was announced before (messagecount)
    // The lists may be applied to its name. Not so for a name that only the process's own
    // user vouches for (a sandbox's, to root): that process is decided by itself.
    bool listsApply = true;
    // Where the lists do not apply: the user's answer for this very process, this run.
    std::optional<bool> answeredAllowed = std::nullopt;
};

struct AccessDecision {
    bool block = false;
    bool allow = false;
    bool askUser = false;      // the user decides
    bool keepAnswer = false;   // with askUser: the answer goes into the lists
    bool announce = false;     // tell the user in a balloon that the program uses a camera
    bool noteProcess = false;  // its records learn the process's id
};

AccessDecision decideAccess(const ProgramStanding& program, bool shutOff);
