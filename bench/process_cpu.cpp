/*
 * Sums the user and system CPU time a process has used so far, read from /proc, in seconds.
 */
#include "process_cpu.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

double processCpuSeconds(pid_t process) {
    std::ifstream in("/proc/" + std::to_string(process) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields 14 and 15 (utime, stime) follow the command name in parentheses.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // Starts at 3 because the text after the last ')' begins with field 3, the state; the name
    // itself may contain ')' or spaces.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) {
            ticks += std::stod(field);
        }
    }
    // At 100 ticks per second, 250 ticks give 2.5.
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
