#include "device_guard.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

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

}  // namespace

std::unique_ptr<DeviceGuard> DeviceGuard::load(pid_t exemptProcess, std::string& error) {
    libbpf_set_print(printWarnings);
    std::unique_ptr<DeviceGuard> guard(new DeviceGuard);
    guard->skeleton_ = tarq_guard::open();
    if (guard->skeleton_ == nullptr) {
        error = describe("cannot open the guard program", errno);
        return nullptr;
    }
    guard->skeleton_->rodata->exempt_tgid = static_cast<std::uint32_t>(exemptProcess);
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
            if (size < sizeof request) {
                return 0;
            }
            std::memcpy(&request, data, sizeof request);
            if (request.kind == TARQ_RECORD_USER_CAPPED) {
                if (self->onUserCapped_ != nullptr && *self->onUserCapped_) {
                    (*self->onUserCapped_)(static_cast<uid_t>(request.uid));
                }
            } else if (self->onFirstRequest_ != nullptr) {
                (*self->onFirstRequest_)({static_cast<pid_t>(request.tgid),
                                          {request.image.start_time, request.image.exec_id},
                                          static_cast<uid_t>(request.uid),
                                          {request.replaced.start_time, request.replaced.exec_id},
                                          request.replaced_count});
            }
            return 0;
        },
        guard.get(), nullptr);
    if (guard->ring_ == nullptr) {
        error = describe("cannot read the first-request ring", errno);
        return nullptr;
    }
    return guard;
}

DeviceGuard::~DeviceGuard() {
    ring_buffer__free(ring_);
    tarq_guard::destroy(skeleton_);  // closes the link: the guard is detached
}

bool DeviceGuard::attach(int cgroupFd, std::string& error) {
    bpf_link* link = bpf_program__attach_cgroup(skeleton_->progs.guard_device, cgroupFd);
    if (link == nullptr) {
        error = describe("the kernel refused to attach the guard", errno);
        return false;
    }
    skeleton_->links.guard_device = link;
    return true;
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
    return bpf_map_update_elem(bpf_map__fd(skeleton_->maps.verdicts), &key, &value, BPF_ANY) == 0;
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
                                    const std::function<void(uid_t)>& onUserCapped) {
    onFirstRequest_ = &onFirstRequest;
    onUserCapped_ = &onUserCapped;
    ring_buffer__consume(ring_);
    onFirstRequest_ = nullptr;
    onUserCapped_ = nullptr;
}
