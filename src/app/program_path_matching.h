#pragma once

// Whether this platform's file names ignore letter case, so that two program paths
// differing only in case name the same program.
bool programPathsIgnoreCase();
