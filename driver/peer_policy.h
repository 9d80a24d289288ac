#pragma once

// Who may give verdicts: root, and the camwarden program itself, known by the path of its
// executable. Everyone else may only read the list; otherwise any program running as the
// user could allow itself the camera.

#include <string>

#include "protocol_server.h"

// The executable a process runs, as /proc shows it; empty when it cannot be read.
std::string processExecutable(pid_t pid);

bool mayGiveVerdicts(const PeerCredentials& peer, const std::string& trustedProgram);
