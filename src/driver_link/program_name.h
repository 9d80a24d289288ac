#pragma once

// A process's program name: what the lists hold and the driver sends, a name no other
// program can borrow. On Linux a Flatpak app is named `flatpak:` and its app ID, any other
// process by the path of its executable when that path is verifiably the file it runs
// (program_name_linux.h); on Windows by the path of its image. The bytes are the system's,
// not necessarily UTF-8. Plain C++, so that tarqd links it without Qt.

#include <string>
#include <string_view>

// The program name of the process; empty when it has none: it has ended, cannot be read,
// the id is 0 or below, or its file or sandbox could not be verified.
std::string queryProgramName(int processId);

inline constexpr std::string_view kFlatpakNamePrefix = "flatpak:";

// Whether the name is a sandbox's. Such a name is what the sandbox's metadata says, written
// by whoever started the sandbox, so it is only as trustworthy as that user.
bool isSandboxName(std::string_view name);

// Whether the text is a Flatpak app ID as a name may hold it: reverse-DNS characters only
// (A-Z a-z 0-9 _ . -), at most 255 bytes, at least two dot-separated parts, none empty.
bool isValidFlatpakAppId(std::string_view appId);

// The app ID that a Flatpak instance's metadata (the key file /.flatpak-info) gives as `name`
// in its [Application] group; empty when it gives none, more than one, or one that is not
// valid.
std::string flatpakAppIdFromInfo(std::string_view keyFile);
