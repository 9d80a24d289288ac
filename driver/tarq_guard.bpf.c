// The kernel half of tarqd: a device-cgroup program the kernel runs at every permission check
// on a device node by a process of the cgroup it is attached to. It decides at once from the
// verdict map, which tarqd fills; it never waits for the daemon. A verdict counts only for the
// process image it was given to, checked here: tarqd learns late (or, stalled, never) that a
// process ended or executed another program, and a process id can be reused at once.

// The kernel's types must come before everything that uses them.
// clang-format off
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_core_read.h>
// clang-format on

#include "tarq_guard_abi.h"

// Not in the kernel's type information: the values of <linux/bpf.h>.
#define TARQ_DEVCG_ACC_READ 2
#define TARQ_DEVCG_ACC_WRITE 4
#define TARQ_DEVCG_DEV_CHAR 2

char LICENSE[] SEC("license") = "Dual BSD/GPL";

// Set before loading: the inode number of the PID namespace the daemon runs in, whose process
// ids it and its clients use. The daemon opens no camera, so no process is let through unasked
// (an exempt id would outlive a daemon that died, for another process to take).
const volatile __u32 pid_namespace_inum = 0;

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, TARQ_MAX_GUARDED_DEVICES);
    __type(key, struct tarq_device);
    __type(value, __u8);
} guarded_devices SEC(".maps");

// Written by the kernel only; tarqd reads them and deletes a process's entry when it ends.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, TARQ_MAX_TRACKED_PROCESSES);
    __type(key, __u32);
    __type(value, struct tarq_request_count);
} request_counts SEC(".maps");

// Written by tarqd only.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, TARQ_MAX_TRACKED_PROCESSES);
    __type(key, __u32);
    __type(value, struct tarq_verdict);
} verdicts SEC(".maps");

// Written by the kernel: each user's share of the request counts.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, TARQ_MAX_TRACKED_USERS);
    __type(key, __u32);
    __type(value, struct tarq_user_share);
} user_shares SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, TARQ_FIRST_REQUEST_RING_BYTES);
} first_requests SEC(".maps");

// Not pinned: they only pace and carry hints, so a tarqd that takes the guard over starts them
// afresh, and a guard pinned by an older tarqd is taken over whatever their layout.
// When each process last had a further request told (or made its first), by thread group id;
// least recently used entries go when it is full.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, TARQ_MAX_TRACKED_PROCESSES);
    __type(key, __u32);
    __type(value, __u64);
} further_told_at SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, TARQ_FURTHER_REQUEST_RING_BYTES);
} further_requests SEC(".maps");

// When each process last had an allowed open of a node told; least recently used entries go.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, TARQ_MAX_TRACKED_PROCESSES);
    __type(key, struct tarq_opened_key);
    __type(value, __u64);
} opened_told_at SEC(".maps");

static int same_image(const struct tarq_process_image* a, const struct tarq_process_image* b) {
    return a->start_time == b->start_time && a->exec_id == b->exec_id;
}

// The thread-group leader carries the process's start time, and after an exec the thread
// that executed becomes the leader with the new exec generation.
// The current process's id in the daemon's PID namespace, whether it runs there or in a
// namespace below it (a sandbox); 0 when it has none there. bpf_get_current_pid_tgid would give
// the id in the initial namespace, which means nothing to a daemon in a container.
static __u32 current_tgid_for_daemon(void) {
    struct task_struct* task = (struct task_struct*)bpf_get_current_task();
    struct pid* pid = BPF_CORE_READ(task, group_leader, thread_pid);
    if (!pid)
        return 0;
    const __u32 level = BPF_CORE_READ(pid, level);
    // The process's ids run from the initial namespace (0) down to its own; PID namespaces
    // nest 32 deep at most.
    for (__u32 i = 0; i <= 32; i++) {
        if (i > level)
            break;
        struct upid number = {};
        if (bpf_core_read(&number, sizeof number, &pid->numbers[i]) != 0)
            return 0;
        if (BPF_CORE_READ(number.ns, ns.inum) == pid_namespace_inum)
            return number.nr;
    }
    return 0;
}

static void read_current_image(struct tarq_process_image* image) {
    struct task_struct* task = (struct task_struct*)bpf_get_current_task();
    struct task_struct* leader = BPF_CORE_READ(task, group_leader);
    image->start_time = BPF_CORE_READ(leader, start_time);
    image->exec_id = BPF_CORE_READ(leader, self_exec_id);
}

static __u32 user_bound(__u32 uid) {
    return uid == 0 ? TARQ_MAX_TRACKED_FOR_ROOT : TARQ_MAX_TRACKED_PER_USER;
}

static void report_user_capped(__u32 uid) {
    struct tarq_first_request record = {.uid = uid, .kind = TARQ_RECORD_USER_CAPPED};
    bpf_ringbuf_output(&first_requests, &record, sizeof record, 0);
}

// Takes one of the user's request counts; false when the user holds all it may, or no share
// can be made: the process is then refused without being tracked.
static int take_share(__u32 uid) {
    struct tarq_user_share* share = bpf_map_lookup_elem(&user_shares, &uid);
    if (!share) {
        const struct tarq_user_share none = {};
        bpf_map_update_elem(&user_shares, &uid, &none, BPF_NOEXIST);
        share = bpf_map_lookup_elem(&user_shares, &uid);
        if (!share)
            return 0;
    }
    if (share->tracked >= user_bound(uid)) {
        if (!share->told) {
            share->told = 1;
            report_user_capped(uid);
        }
        return 0;
    }
    __sync_fetch_and_add(&share->tracked, 1);
    return 1;
}

static void give_back_share(__u32 uid) {
    struct tarq_user_share* share = bpf_map_lookup_elem(&user_shares, &uid);
    if (!share)
        return;
    if (share->tracked > 0)
        __sync_fetch_and_add(&share->tracked, -1);
    if (share->tracked < user_bound(uid))
        share->told = 0;
}

static void report_first_request(__u32 tgid, __u32 uid, const struct tarq_process_image* image,
                                 const struct tarq_request_count* replaced,
                                 const struct tarq_device* device) {
    struct tarq_first_request request = {.tgid = tgid,
                                         .image = *image,
                                         .uid = uid,
                                         .kind = TARQ_RECORD_FIRST_REQUEST,
                                         .major = device->major,
                                         .minor = device->minor};
    if (replaced) {
        request.replaced = replaced->image;
        request.replaced_count = replaced->count;
    }
    // Unreported, the image could never be listed and so never allowed: forget it, and its
    // next open reports again.
    if (bpf_ringbuf_output(&first_requests, &request, sizeof request, 0) != 0 &&
        bpf_map_delete_elem(&request_counts, &tgid) == 0)
        give_back_share(uid);
}

static void count_request(__u32 tgid, const struct tarq_process_image* image,
                          const struct tarq_device* device) {
    const __u32 uid = (__u32)bpf_get_current_uid_gid();
    struct tarq_request_count* count = bpf_map_lookup_elem(&request_counts, &tgid);
    if (count && same_image(&count->image, image)) {
        __sync_fetch_and_add(&count->count, 1);
        return;
    }
    struct tarq_request_count first = {.image = *image, .count = 1, .uid = uid};
    if (count) {
        // An earlier process that had this id, or this one before it executed another
        // program: either way a new request, counted from one, in its own user's share.
        const struct tarq_request_count replaced = *count;
        const int otherUser = replaced.uid != uid;
        if (otherUser && !take_share(uid))
            return;
        if (bpf_map_update_elem(&request_counts, &tgid, &first, BPF_ANY) == 0) {
            if (otherUser)
                give_back_share(replaced.uid);
            report_first_request(tgid, uid, image, &replaced, device);
        } else if (otherUser) {
            give_back_share(uid);
        }
        return;
    }
    if (!take_share(uid))
        return;
    if (bpf_map_update_elem(&request_counts, &tgid, &first, BPF_NOEXIST) == 0) {
        report_first_request(tgid, uid, image, 0, device);
        return;
    }
    give_back_share(uid);
    // Another thread of the process was first; or the map is full and the process goes
    // uncounted (it is refused below all the same).
    count = bpf_map_lookup_elem(&request_counts, &tgid);
    if (count && same_image(&count->image, image))
        __sync_fetch_and_add(&count->count, 1);
}

// Someone must decide about a process that asks again, and tarqd should not have to read
// every count to learn of it: a record on a ring of its own, so that these never take the
// room of first requests. Paced per process; the first request starts the pace, since its
// own record tells of it.
static void tell_further_request(__u32 tgid, const struct tarq_process_image* image) {
    const struct tarq_request_count* count = bpf_map_lookup_elem(&request_counts, &tgid);
    if (!count || !same_image(&count->image, image))
        return;  // untracked: the daemon could not list it
    const __u64 now = bpf_ktime_get_ns();
    const __u64* told = bpf_map_lookup_elem(&further_told_at, &tgid);
    const int first = count->count <= 1;
    if (!first && told && now - *told < TARQ_FURTHER_REQUEST_INTERVAL_NS)
        return;
    bpf_map_update_elem(&further_told_at, &tgid, &now, BPF_ANY);
    if (first)
        return;
    struct tarq_further_request record = {
        .tgid = tgid, .kind = TARQ_RECORD_REFUSED_AGAIN, .image = *image};
    bpf_ringbuf_output(&further_requests, &record, sizeof record, 0);
}

// tarqd learns who opens a camera from here, since a use may end before it looks at the
// holders. Paced per process and node: a burst of opens is one record.
static void tell_opened(__u32 tgid, const struct tarq_process_image* image,
                        const struct tarq_device* device) {
    const struct tarq_opened_key key = {
        .tgid = tgid, .major = device->major, .minor = device->minor};
    const __u64 now = bpf_ktime_get_ns();
    const __u64* told = bpf_map_lookup_elem(&opened_told_at, &key);
    if (told && now - *told < TARQ_FURTHER_REQUEST_INTERVAL_NS)
        return;
    bpf_map_update_elem(&opened_told_at, &key, &now, BPF_ANY);
    struct tarq_further_request record = {.tgid = tgid,
                                          .kind = TARQ_RECORD_OPENED,
                                          .image = *image,
                                          .uid = (__u32)bpf_get_current_uid_gid(),
                                          .major = device->major,
                                          .minor = device->minor};
    bpf_ringbuf_output(&further_requests, &record, sizeof record, 0);
}

// Run by tarqd (BPF_PROG_RUN) when a listed process ended or is to be forgotten: the count
// goes, and its user's share with it, in the kernel where the guard counts, so that no share
// is lost between a read and a write of tarqd's. A newcomer that took the id meanwhile keeps
// its own count.
SEC("syscall")
int forget_process(struct tarq_forget* forget) {
    const __u32 tgid = forget->tgid;
    struct tarq_request_count* count = bpf_map_lookup_elem(&request_counts, &tgid);
    if (!count || count->image.start_time != forget->image.start_time ||
        count->image.exec_id != forget->image.exec_id)
        return 0;
    const __u32 uid = count->uid;
    if (bpf_map_delete_elem(&request_counts, &tgid) == 0)
        give_back_share(uid);
    return 0;
}

SEC("cgroup/dev")
int guard_device(struct bpf_cgroup_dev_ctx* ctx) {
    const __u32 type = ctx->access_type & 0xffff;
    const __u32 access = ctx->access_type >> 16;
    // An open asks for read or write access; mknod and block devices are none of ours.
    if (type != TARQ_DEVCG_DEV_CHAR || !(access & (TARQ_DEVCG_ACC_READ | TARQ_DEVCG_ACC_WRITE)))
        return 1;
    struct tarq_device device = {.major = ctx->major, .minor = ctx->minor};
    if (!bpf_map_lookup_elem(&guarded_devices, &device))
        return 1;

    // A process the daemon cannot see can be neither listed nor decided about.
    const __u32 tgid = current_tgid_for_daemon();
    if (tgid == 0)
        return 0;
    struct tarq_process_image image = {};
    read_current_image(&image);
    count_request(tgid, &image, &device);

    const struct tarq_verdict* verdict = bpf_map_lookup_elem(&verdicts, &tgid);
    const __u32 given =
        verdict && same_image(&verdict->image, &image) ? verdict->verdict : TARQ_VERDICT_NONE;
    if (given == TARQ_VERDICT_NONE || given == TARQ_VERDICT_PAUSE)
        tell_further_request(tgid, &image);
    if (given == TARQ_VERDICT_ALLOW)
        tell_opened(tgid, &image, &device);
    return given == TARQ_VERDICT_ALLOW;
}

// What a process runs now, for tarqd to check a verdict against before it puts it in force: the
// image of the thread-group leader of the one process the iterator is opened for.
SEC("iter/task")
int read_process_image(struct bpf_iter__task* ctx) {
    struct task_struct* task = ctx->task;
    if (!task || BPF_CORE_READ(task, pid) != BPF_CORE_READ(task, tgid))
        return 0;
    struct tarq_process_image image = {.start_time = BPF_CORE_READ(task, start_time),
                                       .exec_id = BPF_CORE_READ(task, self_exec_id)};
    bpf_seq_write(ctx->meta->seq, &image, sizeof image);
    return 0;
}
