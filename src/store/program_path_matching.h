#pragma once

#include <QString>

// Whether this platform's file names ignore letter case, so that two program paths
// differing only in case name the same program.
bool programPathsIgnoreCase();

// The form under which a program path is looked up: two paths that name the same program
// have the same key.
QString programPathKey(const QString& path);

// Whether two program paths name the same program.
bool sameProgramPath(const QString& a, const QString& b);
