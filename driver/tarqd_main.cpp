// tarqd: the Linux filter driver of camwarden. Start-up only; see tarq_daemon.h.

#include <cstdio>
#include <string>
#include <vector>

#include "daemon_options.h"
#include "tarq_daemon.h"

// Turns the command line into options, then starts and runs the daemon; whichever step ends first
// gives the exit status.
int main(int argc, char** argv) {
    const ParsedCommandLine parsed =
        parseDaemonOptions(std::vector<std::string>(argv + 1, argv + argc));
    // Having no options is not always an error: parsed.failed picks both the stream and the
    // status.
    if (!parsed.options) {
        std::fputs(parsed.message.c_str(), parsed.failed ? stderr : stdout);
        return parsed.failed ? kExitUsage : kExitStopped;
    }
    TarqDaemon daemon(*parsed.options);
    // Here kExitStopped means that start() succeeded; any other value ends the process before
    // run().
    if (const int status = daemon.start(); status != kExitStopped) {
        return status;
    }
    return daemon.run();
}
