#pragma once

#include <string>

// One remembered program of the allowed or blocked list.
struct ProcessRecord {
    std::string path;  // the program's full path, UTF-8
    int procid = 0;    // the process id last seen running it
    int irpcount = 0;
    int messagecount = 0;  // 1 once its camera use has been announced
};
