#include "device_guard.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "tarq_guard.skel.h"
#include "tarq_guard_abi.h"

static_assert(static_cast<std::uint32_t>(Verdict::None) == TARQ_VERDICT_NONE);
static_assert(static_cast<std::uint32_t>(Verdict::Pause) == TARQ_VERDICT_PAUSE);
static_assert(static_cast<std::uint32_t>(Verdict::Block) == TARQ_VERDICT_BLOCK);
static_assert(static_cast<std::uint32_t>(Verdict::Allow) == TARQ_VERDICT_ALLOW);

namespace {

// libbpf's own chatter only when something is wrong.
int printWarnings(libbpf_print_level level, const char* format, va_list arguments) {
    return level == LIBBPF_WARN ? std::vfprintf(stderr, format, arguments) : 0;
}

std::string describe(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error < 0 ? -error : error);
}

tarq_process_image kernelImage(const ProcessImage& image) {
    return {image.startTime, image.execId};
}

// The inode number of this process's PID namespace.
bool readOwnPidNamespace(std::uint32_t& inode, std::string& error) {
    struct stat namespaceFile {};
    if (::stat("/proc/self/ns/pid", &namespaceFile) != 0) {
        error = describe("cannot read this process's PID namespace", errno);
        return false;
    }
    inode = static_cast<std::uint32_t>(namespaceFile.st_ino);
    return true;
}

bool sameImage(const tarq_process_image& kernel, const ProcessImage& image) {
    return kernel.start_time == image.startTime && kernel.exec_id == image.execId;
}

// The maps that outlive a tarqd with the guard, under these names in its pin folder; the
// program's constants are its own.
constexpr const char* kPinnedMaps[] = {"guarded_devices", "request_counts", "verdicts",
                                       "user_shares", "first_requests"};
constexpr const char* kPinnedLink = "link";

std::string pinPath(const std::string& folder, const char* name) {
    return folder + "/" + name;
}

// A pinned map is used only when it is laid out as this program's is: one of an older or
// newer tarqd may not be.
bool sameLayout(const bpf_map* map, int pinnedFd) {
    bpf_map_info info{};
    __u32 length = sizeof info;
    if (bpf_obj_get_info_by_fd(pinnedFd, &info, &length) != 0) {
        return false;
    }
    return info.type == static_cast<__u32>(bpf_map__type(map)) &&
           info.key_size == bpf_map__key_size(map) && info.value_size == bpf_map__value_size(map) &&
           info.max_entries == bpf_map__max_entries(map) &&
           info.map_flags == bpf_map__map_flags(map);
}

// The cgroup a pinned link guards.
std::uint64_t linkCgroup(const bpf_link* link) {
    bpf_link_info info{};
    __u32 length = sizeof info;
    if (bpf_obj_get_info_by_fd(bpf_link__fd(link), &info, &length) != 0 ||
        info.type != BPF_LINK_TYPE_CGROUP) {
        return 0;
    }
    return info.cgroup.cgroup_id;
}

// Pins live in a BPF file system; the service manager mounts one on /sys/fs/bpf at boot, and
// where none did (a container), tarqd does.
bool onBpfFileSystem(const std::filesystem::path& folder, std::string& problem) {
    const std::filesystem::path parent = folder.parent_path();
    struct statfs fileSystem {};
    if (::statfs(parent.c_str(), &fileSystem) == 0 && fileSystem.f_type == BPF_FS_MAGIC) {
        return true;
    }
    if (parent == "/sys/fs/bpf" &&
        ::mount("bpf", "/sys/fs/bpf", "bpf", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700") == 0) {
        return true;
    }
    problem = parent.string() + " is not a BPF file system";
    return false;
}

}  // namespace

std::unique_ptr<DeviceGuard> DeviceGuard::load(const std::string& pinFolder, std::string& error) {
    libbpf_set_print(printWarnings);
    std::unique_ptr<DeviceGuard> guard(new DeviceGuard);
    guard->skeleton_ = tarq_guard::open();
    if (guard->skeleton_ == nullptr) {
        error = describe("cannot open the guard program", errno);
        return nullptr;
    }
    guard->pinFolder_ = pinFolder;
    if (!pinFolder.empty()) {
        if (!guard->claimPinFolder(error)) {
            return nullptr;
        }
        guard->usePinnedMaps();
        if (guard->reuseFailed_) {
            // Some maps are shared and some not: better no guard of ours than one that
            // drops the earlier one's state. The pinned guard holds meanwhile.
            error = "cannot take over the guard pinned in " + pinFolder;
            return nullptr;
        }
    }
    if (!readOwnPidNamespace(guard->skeleton_->rodata->pid_namespace_inum, error)) {
        return nullptr;
    }
    if (const int result = tarq_guard::load(guard->skeleton_); result != 0) {
        error = describe("the kernel refused the guard program", result);
        return nullptr;
    }
    guard->ring_ = ring_buffer__new(
        bpf_map__fd(guard->skeleton_->maps.first_requests),
        [](void* context, void* data, std::size_t size) {
            auto* self = static_cast<DeviceGuard*>(context);
            tarq_first_request request{};
            // A guard taken over from an older tarqd may still have written records without
            // the node: they are read with 0:0 there.
            if (size < offsetof(tarq_first_request, major)) {
                return 0;
            }
            std::memcpy(&request, data, std::min(size, sizeof request));
            if (request.kind == TARQ_RECORD_USER_CAPPED) {
                if (self->onUserCapped_ != nullptr && *self->onUserCapped_) {
                    (*self->onUserCapped_)(static_cast<uid_t>(request.uid));
                }
            } else if (self->onFirstRequest_ != nullptr) {
                (*self->onFirstRequest_)({static_cast<pid_t>(request.tgid),
                                          {request.image.start_time, request.image.exec_id},
                                          static_cast<uid_t>(request.uid),
                                          {request.replaced.start_time, request.replaced.exec_id},
                                          request.replaced_count,
                                          {request.major, request.minor}});
            }
            return 0;
        },
        guard.get(), nullptr);
    if (guard->ring_ == nullptr) {
        error = describe("cannot read the first-request ring", errno);
        return nullptr;
    }
    // Read through the same descriptor, so that the owner's loop polls one.
    if (const int result = ring_buffer__add(
            guard->ring_, bpf_map__fd(guard->skeleton_->maps.further_requests),
            [](void* context, void* data, std::size_t size) {
                auto* self = static_cast<DeviceGuard*>(context);
                tarq_further_request record{};
                if (size < sizeof record) {
                    return 0;
                }
                std::memcpy(&record, data, sizeof record);
                const ProcessImage image{record.image.start_time, record.image.exec_id};
                if (record.kind == TARQ_RECORD_OPENED) {
                    if (self->onOpened_ != nullptr && *self->onOpened_) {
                        (*self->onOpened_)({static_cast<pid_t>(record.tgid),
                                            image,
                                            static_cast<uid_t>(record.uid),
                                            {record.major, record.minor}});
                    }
                } else if (self->onFurtherRequest_ != nullptr && *self->onFurtherRequest_) {
                    (*self->onFurtherRequest_)(static_cast<pid_t>(record.tgid), image);
                }
                return 0;
            },
            guard.get());
        result != 0) {
        error = describe("cannot read the further-request ring", result);
        return nullptr;
    }
    if (guard->tookOver_) {
        // What the earlier tarqd guarded stays guarded until the lists are read again.
        const int devices = bpf_map__fd(guard->skeleton_->maps.guarded_devices);
        tarq_device key{};
        for (const tarq_device* previous = nullptr;
             bpf_map_get_next_key(devices, previous, &key) == 0; previous = &key) {
            guard->guarded_.push_back({key.major, key.minor});
        }
        std::sort(guard->guarded_.begin(), guard->guarded_.end());
    }
    return guard;
}

void DeviceGuard::usePinnedMaps() {
    // Without the link there is no earlier guard: maps left beside nothing are stale.
    if (::access(pinPath(pinFolder_, kPinnedLink).c_str(), F_OK) != 0) {
        return;
    }
    std::vector<std::pair<bpf_map*, int>> pinned;
    bool usable = true;
    for (const char* name : kPinnedMaps) {
        bpf_map* map = bpf_object__find_map_by_name(skeleton_->obj, name);
        const int fd = bpf_obj_get(pinPath(pinFolder_, name).c_str());
        if (fd >= 0) {
            pinned.emplace_back(map, fd);
        }
        usable = usable && map != nullptr && fd >= 0 && sameLayout(map, fd);
    }
    // All or none: a verdict map of one guard with the counts of another would mean nothing.
    for (const auto& [map, fd] : pinned) {
        if (usable && bpf_map__reuse_fd(map, fd) != 0) {
            reuseFailed_ = true;
        }
        ::close(fd);
    }
    tookOver_ = usable && !reuseFailed_;
}

DeviceGuard::~DeviceGuard() {
    ring_buffer__free(ring_);
    // Closes the link: unpinned, the guard is detached; pinned, it stays for the next tarqd.
    tarq_guard::destroy(skeleton_);
    if (folderLock_ >= 0) {
        ::close(folderLock_);  // the next tarqd may take the guard over now
    }
}

bool DeviceGuard::attach(int cgroupFd, std::string& error) {
    struct stat cgroup {};
    ::fstat(cgroupFd, &cgroup);
    // Looked for first: libbpf would warn of a link that is not there, as at a first start.
    const std::string earlierPath = pinPath(pinFolder_, kPinnedLink);
    bpf_link* earlier = !pinFolder_.empty() && ::access(earlierPath.c_str(), F_OK) == 0
                            ? bpf_link__open(earlierPath.c_str())
                            : nullptr;
    if (earlier != nullptr && tookOver_ && linkCgroup(earlier) == cgroup.st_ino &&
        bpf_link__update_program(earlier, skeleton_->progs.guard_device) == 0) {
        // The earlier guard's link now runs this program, with the same maps.
        skeleton_->links.guard_device = earlier;
        return true;
    }
    bpf_link* link = bpf_program__attach_cgroup(skeleton_->progs.guard_device, cgroupFd);
    if (link == nullptr) {
        error = describe("the kernel refused to attach the guard", errno);
        bpf_link__destroy(earlier);  // only our descriptor: pinned, it stays attached
        return false;
    }
    skeleton_->links.guard_device = link;
    if (earlier != nullptr) {
        // This guard holds now; the earlier one, of other maps or another cgroup, goes.
        bpf_link__detach(earlier);
        bpf_link__destroy(earlier);
    }
    if (!pinFolder_.empty()) {
        pin();
    }
    return true;
}

bool DeviceGuard::claimPinFolder(std::string& error) {
    // Without a folder nothing is pinned, and there is nothing to share: pinProblem says why.
    if (!onBpfFileSystem(pinFolder_, pinProblem_)) {
        return true;
    }
    if (::mkdir(pinFolder_.c_str(), 0700) != 0 && errno != EEXIST) {
        pinProblem_ = describe(("cannot make " + pinFolder_).c_str(), errno);
        return true;
    }
    folderLock_ = ::open(pinFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderLock_ < 0) {
        pinProblem_ = describe(("cannot open " + pinFolder_).c_str(), errno);
        return true;
    }
    // One tarqd per folder: a second would take the guard over from under the first.
    if (::flock(folderLock_, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? "another tarqd guards through " + pinFolder_
                                     : describe(("cannot lock " + pinFolder_).c_str(), errno);
        return false;
    }
    return true;
}

void DeviceGuard::pin() {
    if (folderLock_ < 0) {
        return;  // pinProblem says why
    }
    unpin();
    // The maps first: a link pinned without them would be taken for a guard to take over.
    for (const char* name : kPinnedMaps) {
        bpf_map* map = bpf_object__find_map_by_name(skeleton_->obj, name);
        if (const int result = bpf_map__pin(map, pinPath(pinFolder_, name).c_str()); result != 0) {
            pinProblem_ = describe("cannot pin the guard's maps", result);
            unpin();
            return;
        }
    }
    if (const int result =
            bpf_link__pin(skeleton_->links.guard_device, pinPath(pinFolder_, kPinnedLink).c_str());
        result != 0) {
        pinProblem_ = describe("cannot pin the guard", result);
        unpin();
        return;
    }
    pinProblem_.clear();
}

void DeviceGuard::unpin() {
    if (pinFolder_.empty()) {
        return;
    }
    ::unlink(pinPath(pinFolder_, kPinnedLink).c_str());
    for (const char* name : kPinnedMaps) {
        ::unlink(pinPath(pinFolder_, name).c_str());
    }
}

void DeviceGuard::detach() {
    // A guard never attached leaves the pins alone: they may be an earlier tarqd's.
    if (skeleton_->links.guard_device == nullptr) {
        return;
    }
    unpin();
    ::rmdir(pinFolder_.c_str());
    bpf_link__detach(skeleton_->links.guard_device);
}

std::vector<TrackedProcess> DeviceGuard::trackedProcesses() const {
    std::vector<TrackedProcess> tracked;
    const int counts = bpf_map__fd(skeleton_->maps.request_counts);
    const int verdicts = bpf_map__fd(skeleton_->maps.verdicts);
    std::uint32_t key = 0;
    for (const std::uint32_t* previous = nullptr; bpf_map_get_next_key(counts, previous, &key) == 0;
         previous = &key) {
        tarq_request_count count{};
        if (bpf_map_lookup_elem(counts, &key, &count) != 0) {
            continue;  // forgotten meanwhile
        }
        const ProcessImage image{count.image.start_time, count.image.exec_id};
        Verdict verdict = Verdict::None;
        if (tarq_verdict held{}; bpf_map_lookup_elem(verdicts, &key, &held) == 0 &&
                                 sameImage(held.image, image) &&
                                 held.verdict <= TARQ_VERDICT_ALLOW) {
            verdict = static_cast<Verdict>(held.verdict);
        }
        tracked.push_back(
            {static_cast<pid_t>(key), image, static_cast<uid_t>(count.uid), count.count, verdict});
    }
    return tracked;
}

std::size_t DeviceGuard::setGuardedDevices(const std::vector<DeviceNumber>& devices) {
    std::vector<DeviceNumber> wanted = devices;
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    if (wanted.size() > TARQ_MAX_GUARDED_DEVICES) {
        wanted.resize(TARQ_MAX_GUARDED_DEVICES);
    }
    const int fd = bpf_map__fd(skeleton_->maps.guarded_devices);
    // Added before the others are taken away, so that a device guarded before and after is
    // guarded throughout.
    std::vector<DeviceNumber> guarded;
    for (const DeviceNumber& number : wanted) {
        const tarq_device key{number.major, number.minor};
        const std::uint8_t present = 1;
        if (bpf_map_update_elem(fd, &key, &present, BPF_ANY) == 0) {
            guarded.push_back(number);
        }
    }
    for (const DeviceNumber& number : guarded_) {
        if (!std::binary_search(guarded.begin(), guarded.end(), number)) {
            const tarq_device key{number.major, number.minor};
            bpf_map_delete_elem(fd, &key);
        }
    }
    guarded_ = std::move(guarded);
    return guarded_.size();
}

bool DeviceGuard::setVerdict(pid_t process, const ProcessImage& image, Verdict verdict) {
    const auto key = static_cast<std::uint32_t>(process);
    const tarq_verdict value{kernelImage(image), static_cast<std::uint32_t>(verdict), 0};
    if (bpf_map_update_elem(bpf_map__fd(skeleton_->maps.verdicts), &key, &value, BPF_ANY) != 0) {
        return false;
    }
    // The pace starts anew: a paused process's next refused open is a new question, told at
    // once even right after an open the pace kept quiet.
    bpf_map_delete_elem(bpf_map__fd(skeleton_->maps.further_told_at), &key);
    return true;
}

std::optional<ProcessImage> DeviceGuard::currentImage(pid_t process) const {
    if (process <= 0) {
        return std::nullopt;
    }
    // An iterator over the one process: the kernel finds it by id in our own PID namespace.
    bpf_iter_link_info info{};
    info.task.pid = static_cast<std::uint32_t>(process);
    LIBBPF_OPTS(bpf_iter_attach_opts, options, .link_info = &info, .link_info_len = sizeof info);
    bpf_link* link = bpf_program__attach_iter(skeleton_->progs.read_process_image, &options);
    if (link == nullptr) {
        return std::nullopt;
    }
    std::optional<ProcessImage> image;
    if (const int fd = bpf_iter_create(bpf_link__fd(link)); fd >= 0) {
        tarq_process_image read{};
        std::size_t got = 0;
        for (ssize_t n; got < sizeof read && (n = ::read(fd, reinterpret_cast<char*>(&read) + got,
                                                         sizeof read - got)) != 0;) {
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        if (got == sizeof read) {
            image = ProcessImage{read.start_time, read.exec_id};
        }
        ::close(fd);
    }
    bpf_link__destroy(link);
    return image;
}

std::optional<std::uint32_t> DeviceGuard::requestCount(pid_t process,
                                                       const ProcessImage& image) const {
    const auto key = static_cast<std::uint32_t>(process);
    tarq_request_count count{};
    if (bpf_map_lookup_elem(bpf_map__fd(skeleton_->maps.request_counts), &key, &count) != 0 ||
        !sameImage(count.image, image)) {
        return std::nullopt;
    }
    return count.count;
}

void DeviceGuard::forget(pid_t process, const ProcessImage& image) {
    const auto key = static_cast<std::uint32_t>(process);
    const int verdicts = bpf_map__fd(skeleton_->maps.verdicts);
    // A newcomer with the same id may have asked already: its entries are not ours to drop.
    // (Should it ask between the look and the delete, its next open reports again.)
    tarq_verdict verdict{};
    if (bpf_map_lookup_elem(verdicts, &key, &verdict) == 0 && sameImage(verdict.image, image)) {
        bpf_map_delete_elem(verdicts, &key);
    }
    // The count and its user's share go together, in the kernel.
    tarq_forget forget{key, 0, kernelImage(image)};
    LIBBPF_OPTS(bpf_test_run_opts, run, .ctx_in = &forget, .ctx_size_in = sizeof forget);
    bpf_prog_test_run_opts(bpf_program__fd(skeleton_->progs.forget_process), &run);
}

int DeviceGuard::firstRequestDescriptor() const {
    return ring_buffer__epoll_fd(ring_);
}

void DeviceGuard::takeFirstRequests(const std::function<void(const FirstRequest&)>& onFirstRequest,
                                    const std::function<void(uid_t)>& onUserCapped,
                                    const FurtherRequestListener& onFurtherRequest,
                                    const OpenedListener& onOpened) {
    onFirstRequest_ = &onFirstRequest;
    onUserCapped_ = &onUserCapped;
    onFurtherRequest_ = &onFurtherRequest;
    onOpened_ = &onOpened;
    ring_buffer__consume(ring_);
    onFirstRequest_ = nullptr;
    onUserCapped_ = nullptr;
    onFurtherRequest_ = nullptr;
    onOpened_ = nullptr;
}
