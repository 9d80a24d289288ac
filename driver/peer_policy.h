#pragma once

// Who may give verdicts: root, and the camwarden program itself, known by the path of its
// executable. Everyone else may only read the list; otherwise any program running as the
// user could allow itself the camera.

#include <string>

#include "protocol_server.h"


bool mayGiveVerdicts(const PeerCredentials& peer, const std::string& trustedProgram);
