#include "program_name_linux.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "program_name.h"

namespace {

constexpr std::string_view kSnapRoot = "/snap";
// The mark the kernel adds to the name of a running file that was removed or replaced.
constexpr std::string_view kDeletedMark = " (deleted)";
// Flatpak's metadata is a few hundred bytes; more is no Flatpak's.
constexpr off_t kLongestFlatpakInfo = 64 * 1024;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }

private:
    int fd_;
};

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// No fixed cut: the buffer grows until the whole target fits.
std::optional<std::string> readLinkAt(int directory, const char* name) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(directory, name, target.data(), target.size());
        if (n <= 0) {
            return std::nullopt;
        }
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// Never leaves the sandbox's root: a symlink, even one inside it, is refused rather than
// followed. O_NONBLOCK keeps a FIFO put there from holding us up; it is refused below.
int openFlatpakInfo(int root) {
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    open_how how{};
    how.flags = kFlags;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const int fd =
        static_cast<int>(::syscall(SYS_openat2, root, ".flatpak-info", &how, sizeof how));
    if (fd >= 0 || errno != ENOSYS) {
        return fd;
    }
    // Before Linux 5.6: one component straight below the root, whose final symlink
    // O_NOFOLLOW refuses, cannot resolve outside it either.
    return ::openat(root, ".flatpak-info", kFlags);
}

// Nothing when the process's root holds no /.flatpak-info; else its name, empty when the
// file cannot be read or names no valid app.
std::optional<std::string> flatpakName(int procDirFd) {
    const Descriptor root(::openat(procDirFd, "root", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) {
        // A root we may not see hides whether this is a sandbox.
        return std::string();
    }
    const Descriptor info(openFlatpakInfo(root.get()));
    if (info.get() < 0) {
        return errno == ENOENT ? std::nullopt : std::optional<std::string>(std::string());
    }
    struct stat status {};
    if (::fstat(info.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size > kLongestFlatpakInfo) {
        return std::string();
    }
    std::string text(static_cast<std::size_t>(kLongestFlatpakInfo) + 1, '\0');
    std::size_t length = 0;
    while (length < text.size()) {
        const ssize_t n = ::read(info.get(), text.data() + length, text.size() - length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::string();
        }
        if (n == 0) {
            break;
        }
        length += static_cast<std::size_t>(n);
    }
    if (length > static_cast<std::size_t>(kLongestFlatpakInfo)) {
        return std::string();  // it grew while we read
    }
    text.resize(length);
    const std::string appId = flatpakAppIdFromInfo(text);
    return appId.empty() ? std::string() : std::string(kFlatpakNamePrefix) + appId;
}

bool inOurMountNamespace(int procDirFd) {
    struct stat ours {};
    struct stat theirs {};
    return ::stat("/proc/self/ns/mnt", &ours) == 0 &&
           ::fstatat(procDirFd, "ns/mnt", &theirs, 0) == 0 && sameFile(ours, theirs);
}

// snapRoot/NAME/REVISION/REST as snapRoot/NAME/current/REST when that is the executed file;
// else the path unchanged.
std::string throughSnapCurrent(const std::string& path, const struct stat& executed,
                               std::string_view snapRoot) {
    const std::string_view view(path);
    if (!view.starts_with(snapRoot) || view.substr(snapRoot.size()).substr(0, 1) != "/") {
        return path;
    }
    const std::string_view below = view.substr(snapRoot.size() + 1);
    const std::size_t nameEnd = below.find('/');
    if (nameEnd == std::string_view::npos || nameEnd == 0) {
        return path;
    }
    const std::size_t revisionEnd = below.find('/', nameEnd + 1);
    if (revisionEnd == std::string_view::npos || revisionEnd == nameEnd + 1 ||
        below.substr(nameEnd + 1, revisionEnd - nameEnd - 1) == "current") {
        return path;
    }
    std::string current(snapRoot);
    current.append("/").append(below.substr(0, nameEnd)).append("/current");
    current.append(below.substr(revisionEnd));
    struct stat status {};
    return ::stat(current.c_str(), &status) == 0 && sameFile(status, executed) ? current : path;
}

}  // namespace

int openProcessDirectory(int processId) {
    if (processId <= 0) {
        errno = ESRCH;
        return -1;
    }
    const std::string path = "/proc/" + std::to_string(processId);
    return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

std::string queryProgramNameAt(int procDirFd) {
    return queryProgramNameAt(procDirFd, kSnapRoot);
}

std::string queryProgramNameAt(int procDirFd, std::string_view snapRoot) {
    if (std::optional<std::string> sandbox = flatpakName(procDirFd)) {
        return *sandbox;
    }
    // The file looked at before and after the link: a process that executed another
    // program in between would pair one program's path with the other's file.
    struct stat executed {};
    struct stat executedAfter {};
    if (::fstatat(procDirFd, "exe", &executed, 0) != 0) {
        return {};
    }
    const std::optional<std::string> target = readLinkAt(procDirFd, "exe");
    if (!target || target->front() != '/' || ::fstatat(procDirFd, "exe", &executedAfter, 0) != 0 ||
        !sameFile(executed, executedAfter)) {
        return {};
    }
    struct stat atPath {};
    if (::stat(target->c_str(), &atPath) == 0 && sameFile(atPath, executed)) {
        return throughSnapCurrent(*target, executed, snapRoot);
    }
    // The path no longer leads to the file. Only in our own mount namespace does that mean an
    // upgrade or a removal; elsewhere the path may be a mount of the process's own making.
    if (!inOurMountNamespace(procDirFd)) {
        return {};
    }
    if (target->ends_with(kDeletedMark)) {
        return target->substr(0, target->size() - kDeletedMark.size());
    }
    return ::stat(target->c_str(), &atPath) == 0 ? *target : std::string();
}

std::string queryProgramName(int processId) {
    const Descriptor directory(openProcessDirectory(processId));
    return directory.get() < 0 ? std::string() : queryProgramNameAt(directory.get());
}
