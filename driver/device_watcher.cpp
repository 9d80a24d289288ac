/*
 * Turns inotify events on the device folder, the sysfs class folders and the filter lists into one
 * answer: read the guarded devices again or not. open makes the descriptor and the first watches;
 * takeChanges then drains it, and the kind kinds_ holds for an event's watch decides what the
 * event means. When watched folders may have come, gone or been replaced, it runs watchAll again
 * before it returns.
 */
#include "device_watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// A written list counts when its writer closes it, so a half-written one raises nothing.
// IN_ONLYDIR makes the watch fail for a path that is not a folder.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM |
                                        IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Nodes come and go in /dev; nothing written to one changes what is guarded, and any user who
// may write a node could otherwise make tarqd read everything again at every close.
constexpr std::uint32_t kDevEvents = kFolderEvents & ~IN_CLOSE_WRITE;

}  // namespace

std::unique_ptr<DeviceWatcher> DeviceWatcher::open(Folders folders, std::string& error) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot watch for cameras: ") + std::strerror(errno);
        return nullptr;
    }
    // inotify cannot watch a path that does not exist, so the roots are made first. One that
    // cannot be made is merely left unwatched.
    for (const fs::path& root : folders.listRoots) {
        std::error_code ignored;
        fs::create_directories(root, ignored);
    }
    std::unique_ptr<DeviceWatcher> watcher(new DeviceWatcher(fd, std::move(folders)));
    watcher->watchAll();
    return watcher;
}

DeviceWatcher::DeviceWatcher(int fd, Folders folders) : fd_(fd), folders_(std::move(folders)) {}

DeviceWatcher::~DeviceWatcher() {
    ::close(fd_);
}

void DeviceWatcher::watch(const fs::path& folder, Kind kind) {
    // Adding a watch again for the same folder returns the watch it has.
    const int wd = ::inotify_add_watch(fd_, folder.c_str(),
                                       kind == Kind::devNodes ? kDevEvents : kFolderEvents);
    // A missing folder is passed over without an error; the next watchAll tries it again.
    if (wd >= 0) {
        kinds_[wd] = kind;
    }
}

void DeviceWatcher::watchAll() {
    watch(folders_.dev, Kind::devNodes);
    watch(folders_.sysRoot / "class", Kind::sysClassParent);
    watch(folders_.sysRoot / "class" / "video4linux", Kind::sysClass);
    for (const fs::path& root : folders_.listRoots) {
        watch(root, Kind::listRoot);
        std::error_code error;
        // A watch covers a folder's own entries, not what its subfolders hold, so each list folder
        // needs its own.
        for (fs::directory_iterator it(root, error), end; !error && it != end;
             it.increment(error)) {
            if (it->is_directory(error)) {
                watch(it->path(), Kind::listFolder);
            }
        }
    }
}

bool DeviceWatcher::takeChanges() {
    bool changed = false;
    bool foldersChanged = false;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // EAGAIN: all taken
        }
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Events vary in length: a 16-byte header, then len bytes of padded name. With
            // "video0" padded to 16, the next event starts 32 bytes on.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // Tested before the lookup, since an overflow event belongs to no watch (its wd is -1)
            // and would be skipped there.
            if (event->mask & IN_Q_OVERFLOW) {
                // Events were lost: anything may have changed.
                changed = foldersChanged = true;
                continue;
            }
            const auto kind = kinds_.find(event->wd);
            if (kind == kinds_.end()) {
                continue;
            }
            // The kernel has dropped this watch, as when its folder was deleted. watchAll adds a
            // new one if the path exists again.
            if (event->mask & IN_IGNORED) {
                kinds_.erase(kind);
                foldersChanged = true;
                continue;
            }
            const std::string_view name = event->len > 0 ? event->name : "";
            switch (kind->second) {
                case Kind::devNodes:
                    changed |= name.starts_with("video");
                    break;
                case Kind::sysClassParent:
                    if (name == "video4linux") {
                        changed = foldersChanged = true;
                    }
                    break;
                case Kind::sysClass:
                case Kind::listFolder:
                    changed = true;
                    foldersChanged |= (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
                    break;
                case Kind::listRoot:
                    changed = foldersChanged = true;
                    break;
            }
        }
    }
    if (foldersChanged) {
        watchAll();
    }
    return changed;
}
