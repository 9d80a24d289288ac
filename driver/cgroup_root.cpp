/*
 * Finds the cgroup v2 hierarchy in the mount table and opens it as a directory descriptor, which
 * the caller must close. openCgroup2Root hands the text of /proc/self/mountinfo to
 * findCgroup2Mount and the path it gets to openCgroup. Only when no whole hierarchy is mounted
 * does it mount one on a temporary folder. A failure comes back as -1 with the reason in error.
 */
#include "cgroup_root.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// mountinfo writes blanks and a few other bytes in paths as \ooo.
std::string unescape(std::string_view field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // \040 is read as octal 32, a blank. A backslash with fewer than three characters after it
        // is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits(field.substr(i + 1, 3));
            char* end = nullptr;
            const long value = std::strtol(digits.c_str(), &end, 8);
            // All three characters must have been read as octal, else the backslash is kept and
            // the rest is copied one by one.
            if (end == digits.c_str() + 3) {
                text += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        text += field[i];
    }
    return text;
}

// The words are views into line, so its text must outlive them. Several blanks in a row give no
// empty words.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> result;
    while (!line.empty()) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        line.remove_prefix(start);
        const std::size_t end = std::min(line.find(' '), line.size());
        result.push_back(line.substr(0, end));
        line.remove_prefix(end);
    }
    return result;
}

}  // namespace

std::optional<std::string> findCgroup2Mount(std::string_view mountinfo) {
    std::optional<std::string> found;
    while (!mountinfo.empty()) {
        const std::size_t end = std::min(mountinfo.find('\n'), mountinfo.size());
        const std::vector<std::string_view> fields = words(mountinfo.substr(0, end));
        // Steps over the newline too; the min covers a last line that has none.
        mountinfo.remove_prefix(std::min(end + 1, mountinfo.size()));

        // id parent major:minor root mount-point options [optional fields...] - type source ...
        std::size_t separator = 6;
        // The first six fields are fixed and the number of optional ones varies, so the type can
        // only be found from the lone dash.
        while (separator < fields.size() && fields[separator] != "-") {
            ++separator;
        }
        // As separator is at least 6, passing the first test also means that fields 3 and 4 exist;
        // a short or empty line is skipped here.
        if (separator + 1 >= fields.size() || fields[separator + 1] != "cgroup2" ||
            fields[3] != "/") {
            continue;
        }
        std::string mountPoint = unescape(fields[4]);
        if (mountPoint == "/sys/fs/cgroup") {
            return mountPoint;
        }
        if (!found) {
            found = std::move(mountPoint);
        }
    }
    return found;
}

int openCgroup(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open the cgroup " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct statfs info {};
    // The check is made on the descriptor, so it is about the very directory that is returned,
    // whatever happens to the path meanwhile.
    if (::fstatfs(fd, &info) != 0 || info.f_type != CGROUP2_SUPER_MAGIC) {
        error = path + " is not a cgroup v2 directory";
        ::close(fd);
        return -1;
    }
    return fd;
}

int openCgroup2Root(std::string& error) {
    std::ifstream in("/proc/self/mountinfo");
    std::ostringstream mountinfo;
    mountinfo << in.rdbuf();
    // The result is a string of its own, so it stays good after the temporary text is gone.
    if (const std::optional<std::string> mountPoint = findCgroup2Mount(mountinfo.str())) {
        return openCgroup(*mountPoint, error);
    }

    // A writable array, since mkdtemp puts the folder's real name in place of the X's.
    char folder[] = "/run/tarqd-cgroup2.XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        error = std::string("no cgroup2 mounted, and no folder to mount it on: ") +
                std::strerror(errno);
        return -1;
    }
    // Stays -1 when the mount or the open fails, and the folder is removed either way. The unmount
    // has to be a detaching one: the open descriptor keeps the mount busy, and a plain unmount
    // would be refused.
    int fd = -1;
    if (::mount("cgroup2", folder, "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        error = std::string("no cgroup2 mounted, and mounting it failed: ") + std::strerror(errno);
    } else {
        // The descriptor keeps the root cgroup; the mount itself is not needed past this.
        fd = openCgroup(folder, error);
        ::umount2(folder, MNT_DETACH);
    }
    ::rmdir(folder);
    return fd;
}
