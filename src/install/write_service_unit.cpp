// Writes the tarq service's unit file, as the first-run installation would write it, to the
// path given: the build packages this very text, so that there is one source for it.

#include <cstdio>
#include <fstream>
#include <string>

#include "service_manager.h"
#include "systemd_service_manager.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s UNIT-FILE\n", argv[0]);
        return 64;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << SystemdServiceManager::unitText(tarqService());
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
