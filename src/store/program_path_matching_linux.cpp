/*
 * Makes path keys case-sensitive on Linux: "/a/App" and "/a/app" differ.
 */
#include "program_path_matching.h"

bool programPathsIgnoreCase() {
    return false;
}
