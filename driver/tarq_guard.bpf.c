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

// Set before loading: the daemon itself, which is always let through.
const volatile __u32 exempt_tgid = 0;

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

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, TARQ_FIRST_REQUEST_RING_BYTES);
} first_requests SEC(".maps");

static int same_image(const struct tarq_process_image* a, const struct tarq_process_image* b) {
    return a->start_time == b->start_time && a->exec_id == b->exec_id;
}

// The thread-group leader carries the process's start time, and after an exec the thread
// that executed becomes the leader with the new exec generation.
static void read_current_image(struct tarq_process_image* image) {
    struct task_struct* task = (struct task_struct*)bpf_get_current_task();
    struct task_struct* leader = BPF_CORE_READ(task, group_leader);
    image->start_time = BPF_CORE_READ(leader, start_time);
    image->exec_id = BPF_CORE_READ(leader, self_exec_id);
}

static void report_first_request(__u32 tgid, const struct tarq_process_image* image,
                                 const struct tarq_request_count* replaced) {
    struct tarq_first_request request = {
        .tgid = tgid, .image = *image, .uid = (__u32)bpf_get_current_uid_gid()};
    if (replaced) {
        request.replaced = replaced->image;
        request.replaced_count = replaced->count;
    }
    // Unreported, the image could never be listed and so never allowed: forget it, and its
    // next open reports again.
    if (bpf_ringbuf_output(&first_requests, &request, sizeof request, 0) != 0)
        bpf_map_delete_elem(&request_counts, &tgid);
}

static void count_request(__u32 tgid, const struct tarq_process_image* image) {
    struct tarq_request_count* count = bpf_map_lookup_elem(&request_counts, &tgid);
    if (count && same_image(&count->image, image)) {
        __sync_fetch_and_add(&count->count, 1);
        return;
    }
    struct tarq_request_count first = {.image = *image, .count = 1};
    if (count) {
        // An earlier process that had this id, or this one before it executed another
        // program: either way a new request, counted from one.
        const struct tarq_request_count replaced = *count;
        if (bpf_map_update_elem(&request_counts, &tgid, &first, BPF_ANY) == 0)
            report_first_request(tgid, image, &replaced);
        return;
    }
    if (bpf_map_update_elem(&request_counts, &tgid, &first, BPF_NOEXIST) == 0) {
        report_first_request(tgid, image, 0);
        return;
    }
    // Another thread of the process was first; or the map is full and the process goes
    // uncounted (it is refused below all the same).
    count = bpf_map_lookup_elem(&request_counts, &tgid);
    if (count && same_image(&count->image, image))
        __sync_fetch_and_add(&count->count, 1);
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

    const __u32 tgid = bpf_get_current_pid_tgid() >> 32;
    if (tgid == exempt_tgid)
        return 1;
    struct tarq_process_image image = {};
    read_current_image(&image);
    count_request(tgid, &image);

    const struct tarq_verdict* verdict = bpf_map_lookup_elem(&verdicts, &tgid);
    return verdict && verdict->verdict == TARQ_VERDICT_ALLOW && same_image(&verdict->image, &image);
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
