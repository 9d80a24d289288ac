/*
 * Flushes all C output streams first, because _Exit may not.
 */
#include "process_exit.h"

#include <cstdio>
#include <cstdlib>

void endProcessNow(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}
