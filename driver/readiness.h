#pragma once

// Tells the service manager how tarqd is doing (sd_notify): the tarq service is of
// Type=notify, so `systemctl start` returns once tarqd said it is ready, and fails when
// tarqd ends before that. Does nothing when tarqd was not started by systemd.

#include <string>

// Once the guard is attached and the socket serves.
void notifyReady(const std::string& status);
// A one-line status for `systemctl status`.
void notifyStatus(const std::string& status);
