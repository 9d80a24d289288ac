/*
 * Supplies the fixed Linux base folder, so the result is never empty.
 */
#include "data_folder.h"

std::string machineDataFolder() {
    return "/var/lib";
}
