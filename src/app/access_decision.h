#pragma once

// What becomes of a process that asked for a camera, from what is known of its program.
// Plain data in, plain data out: the controller carries it out.

// What is known of the process's program.
struct ProgramStanding {
    bool identified = false;  // its program path is known
    bool allowed = false;     // on the allowed list
    bool blocked = false;     // on the blocked list
    bool announced = false;   // its camera use was announced before (messagecount)
};

struct AccessDecision {
    bool block = false;
    bool allow = false;
    bool askUser = false;      // on no list: the user decides, and the answer is kept
    bool announce = false;     // tell the user in a balloon that the program uses a camera
    bool noteProcess = false;  // its records learn the process's id
};

AccessDecision decideAccess(const ProgramStanding& program, bool shutOff);
