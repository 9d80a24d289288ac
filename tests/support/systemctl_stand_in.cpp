/*
 * Writes a shell script whose answers come from files beside it, so a test sets the state by
 * making files and reads the calls back from the log.
 */
#include "systemctl_stand_in.h"

#include <fstream>

std::filesystem::path writeSystemctlStandIn(const std::filesystem::path& folder) {
    const std::filesystem::path program = folder / "systemctl";
    // The script takes the unit name from its last argument. The stream is a temporary, closed
    // when this statement ends, so the script is complete before its mode changes.
    std::ofstream(program) << R"sh(#!/bin/sh
here="$(dirname "$0")"
echo "$@" >> "$here/systemctl.log"
unit="$here/systemd/$(eval echo \${$#})"
case "$1" in
show)
    if [ "$(readlink "$unit")" = /dev/null ]; then
        echo masked
    elif [ -e "$unit" ] || [ -e "$here/packaged/$(basename "$unit")" ]; then
        echo loaded
    else
        echo not-found
    fi
    exit 0 ;;
is-enabled)
    if [ -e "$here/enabled" ]; then echo enabled; exit 0; fi
    echo disabled; exit 1 ;;
is-active)
    [ -e "$here/active" ]; exit $? ;;
esac
cat "$here/systemctl.message" >&2 2>/dev/null
status="$(cat "$here/systemctl.status" 2>/dev/null || echo 0)"
if [ "$status" = 0 ]; then
    case "$1" in
    enable) : > "$here/enabled"; [ "$2" != --now ] || : > "$here/active" ;;
    start) : > "$here/active" ;;
    esac
fi
exit "$status"
)sh";
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    return program;
}
