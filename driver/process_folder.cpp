/*
 * Reads a process's parent and start time from its stat text, tells process ids from other folder
 * names, and opens a process's folder. The functions share no state, and a process that vanishes
 * midway shows as an empty optional or an invalid descriptor.
 */
#include "process_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "process_handle_linux.h"

std::optional<ProcessStat> readStat(int at, const char* path) {
    const OwnedFd file(::openat(at, path, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return std::nullopt;
    }
    char buffer[1024];
    const ssize_t size = ::read(file.get(), buffer, sizeof buffer - 1);
    if (size <= 0) {
        return std::nullopt;
    }
    const std::string_view text(buffer, static_cast<std::size_t>(size));
    // The name in parentheses may hold spaces and parentheses itself: the fields begin after
    // the last ')'. After it come the state (field 3), the parent (4) ... the start time (22).
    const std::size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string_view::npos) {
        return std::nullopt;
    }
    // Copied because strtol, strtoull and strchr need a terminating zero, which the view does not
    // promise.
    std::string fields(text.substr(nameEnd + 1));
    ProcessStat stat;
    char* cursor = fields.data();
    // Each round skips blanks, then leaves the cursor just past one field. From "7 (a) b) S 1 ..."
    // the text left is " S 1 ...", so S is field 3 and 1, the parent, is field 4.
    for (int field = 3; field <= 22; ++field) {
        while (*cursor == ' ') {
            ++cursor;
        }
        if (*cursor == '\0') {
            return std::nullopt;
        }
        char* fieldEnd = cursor;
        if (field == 4) {
            stat.parent = static_cast<pid_t>(std::strtol(cursor, &fieldEnd, 10));
        } else if (field == 22) {
            stat.start = std::strtoull(cursor, &fieldEnd, 10);
        } else {
            fieldEnd = std::strchr(cursor, ' ');
            if (fieldEnd == nullptr) {
                return std::nullopt;
            }
        }
        cursor = fieldEnd;
    }
    return stat;
}

bool isProcessId(const char* name) {
    // The loop below finds no wrong character in an empty name and would accept it.
    if (*name == '\0') {
        return false;
    }
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') {
            return false;
        }
    }
    return true;
}

OwnedFd openProcessDir(pid_t process, int pidfd) {
    OwnedFd folder(
        ::open(("/proc/" + std::to_string(process)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Checked before the open instead, the process could end in between and the folder belong to a
    // new process with the same id.
    if (folder.valid() && processHasEnded(pidfd)) {
        folder.reset();
    }
    return folder;
}
