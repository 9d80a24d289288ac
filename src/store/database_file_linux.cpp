#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "database_file.h"

// The members of the database folder's group share the file: in the setgid folder the
// package makes, a new file takes that group, and it must be writable by it whatever the
// creating user's umask (mkstemp's 0600, or 0644, would shut the others out).
constexpr mode_t kDatabaseFileMode = 0664;

std::optional<std::string> createUnusedFile(const std::filesystem::path& folder,
                                            const std::string& stem, std::string& reason) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name =
            (folder / (stem + std::to_string(::getpid()) + "-" + std::to_string(random())))
                .string();
        const int fd =
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kDatabaseFileMode);
        if (fd >= 0) {
            const bool shared = ::fchmod(fd, kDatabaseFileMode) == 0;
            const int error = errno;
            ::close(fd);
            if (!shared) {
                ::unlink(name.c_str());
                reason = std::strerror(error);
                return std::nullopt;
            }
            return name;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    reason = std::strerror(errno);
    return std::nullopt;
}

bool publishFile(const std::string& from, const std::string& to, std::string& reason) {
    // link() gives the name only if nobody has it, and never replaces a file. A file system
    // without hard links refuses it; a rename that refuses to replace does the same there.
    if (::link(from.c_str(), to.c_str()) == 0 || errno == EEXIST) {
        return true;
    }
    const int linkError = errno;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ||
        errno == EEXIST) {
        return true;
    }
    // EINVAL: the file system has no such rename either; link's reason is the one that counts.
    reason = std::strerror(errno == EINVAL ? linkError : errno);
    return false;
}

void discardFile(const std::string& path) {
    ::unlink(path.c_str());
}
