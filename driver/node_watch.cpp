/*
 * Holds one inotify descriptor for the life of a NodeWatch and adds or removes watches on it as
 * the list of nodes changes. The wanted paths and the live watch descriptors are kept apart: a
 * pause drops only the watches, so that resume can rebuild them from the paths. take drains the
 * descriptor into two flags and a count, which do not tell which node an event came from.
 */
#include "node_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr std::uint32_t kNodeEvents = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;

}  // namespace

std::optional<std::filesystem::path> findDeviceNode(const std::filesystem::path& devFolder,
                                                    const std::string& entryName,
                                                    DeviceNumber number) {
    const std::filesystem::path node = devFolder / entryName;
    struct stat info {};
    // The name is tested before stat runs, so one with a slash in it is never looked up. stat
    // follows a symlink: the type and number compared are those of the node it leads to.
    if (entryName.empty() || entryName.find('/') != std::string::npos ||
        ::stat(node.c_str(), &info) != 0 || !S_ISCHR(info.st_mode) ||
        ::major(info.st_rdev) != number.major || ::minor(info.st_rdev) != number.minor) {
        return std::nullopt;
    }
    return node;
}

std::unique_ptr<NodeWatch> NodeWatch::open(std::string& error) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot watch the cameras' nodes: ") + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<NodeWatch>(new NodeWatch(fd));
}

NodeWatch::~NodeWatch() {
    ::close(fd_);
}

void NodeWatch::watch(const std::vector<std::filesystem::path>& nodes) {
    removeWatches();
    nodes_ = nodes;
    // While paused the new list is only stored; resume then adds its watches.
    if (!paused_) {
        addWatches();
    }
}

void NodeWatch::pause() {
    paused_ = true;
    removeWatches();
}

void NodeWatch::resume() {
    // Without this test a second resume would add the same nodes again, and their watch
    // descriptors would stand in watches_ twice.
    if (paused_) {
        paused_ = false;
        addWatches();
    }
}

void NodeWatch::addWatches() {
    for (const std::filesystem::path& node : nodes_) {
        const int wd = ::inotify_add_watch(fd_, node.c_str(), kNodeEvents);
        if (wd >= 0) {
            watches_.push_back(wd);
        }
    }
}

void NodeWatch::removeWatches() {
    for (const int wd : watches_) {
        ::inotify_rm_watch(fd_, wd);
    }
    watches_.clear();
}

NodeWatch::Seen NodeWatch::take() {
    Seen seen;
    alignas(inotify_event) char buffer[16384];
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
            // Records vary in length: len counts the name bytes after the struct and is 0 for a
            // watched file itself, so the step is then 16 bytes.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                seen.opened = seen.closed = true;
            }
            // IN_IGNORED, which the kernel queues when a watch is removed, is counted here too but
            // sets neither flag.
            ++seen.events;
            seen.opened |= (event->mask & IN_OPEN) != 0;
            seen.closed |= (event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0;
        }
    }
    return seen;
}
