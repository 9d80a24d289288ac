#include <systemd/sd-daemon.h>

#include "readiness.h"

void notifyReady(const std::string& status) {
    sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
}

void notifyStatus(const std::string& status) {
    sd_notify(0, ("STATUS=" + status).c_str());
}
