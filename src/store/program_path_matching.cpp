/*
 * Reduces program paths to comparable keys, upper-cased where the platform ignores case.
 */
#include "program_path_matching.h"

QString programPathKey(const QString& path) {
    return programPathsIgnoreCase() ? path.toUpper() : path;
}

bool sameProgramPath(const QString& a, const QString& b) {
    return programPathKey(a) == programPathKey(b);
}
