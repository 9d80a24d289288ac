#pragma once

// The Linux rule of program names (program_name.h):
// - a process whose root holds /.flatpak-info is a Flatpak app, named `flatpak:` and the app
//   ID that file gives; one whose file there cannot be read or names no valid ID has no name;
// - any other process is named by the path of /proc/PID/exe when that path, resolved in our
//   own mount namespace, is the very file the process executes; a path under
//   /snap/NAME/REVISION/ is then given through /snap/NAME/current/ when that is the same
//   file, so that an update of the snap is the same program;
// - else, when the process runs in our mount namespace and its file was removed or replaced
//   after it started (an upgrade), by that path; otherwise it has no name, so that a file
//   bound over an allowed path in a mount namespace of the process's own names nothing.

#include <string>
#include <string_view>

// /proc/PID opened as a directory (O_PATH is enough), or -1 with errno set.
int openProcessDirectory(int processId);

// The program name of the process whose /proc/PID directory procDirFd is open on; empty
// when it has none. Taking the directory instead of the id lets a caller that holds the
// process's pidfd check, once the directory is open, that the id still names that process,
// and then name it with no later process borrowing the id.
std::string queryProgramNameAt(int procDirFd);
// The same, with the snaps' folder at snapRoot instead of /snap.
std::string queryProgramNameAt(int procDirFd, std::string_view snapRoot);
