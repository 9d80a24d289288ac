// The kernel half of tarqd: a device-cgroup program the kernel runs at every permission check
// on a device node by a process of the cgroup it is attached to. It decides at once from the
// verdict map, which tarqd fills; it never waits for the daemon.

#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>

#include "tarq_guard_abi.h"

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
    __type(value, __u32);
} request_counts SEC(".maps");

// Written by tarqd only.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, TARQ_MAX_TRACKED_PROCESSES);
    __type(key, __u32);
    __type(value, __u32);
} verdicts SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, TARQ_FIRST_REQUEST_RING_BYTES);
} first_requests SEC(".maps");

static void count_request(__u32 tgid)
{
    __u32 *count = bpf_map_lookup_elem(&request_counts, &tgid);
    if (count) {
        __sync_fetch_and_add(count, 1);
        return;
    }
    __u32 one = 1;
    if (bpf_map_update_elem(&request_counts, &tgid, &one, BPF_NOEXIST) == 0) {
        struct tarq_first_request request = {.tgid = tgid};
        // Unreported, the process could never be listed and so never allowed: forget it, and
        // its next open reports again.
        if (bpf_ringbuf_output(&first_requests, &request, sizeof request, 0) != 0)
            bpf_map_delete_elem(&request_counts, &tgid);
        return;
    }
    // Another thread of the process was first; or the map is full and the process goes
    // uncounted (it is refused below all the same).
    count = bpf_map_lookup_elem(&request_counts, &tgid);
    if (count)
        __sync_fetch_and_add(count, 1);
}

SEC("cgroup/dev")
int guard_device(struct bpf_cgroup_dev_ctx *ctx)
{
    const __u32 type = ctx->access_type & 0xffff;
    const __u32 access = ctx->access_type >> 16;
    // An open asks for read or write access; mknod and block devices are none of ours.
    if (type != BPF_DEVCG_DEV_CHAR || !(access & (BPF_DEVCG_ACC_READ | BPF_DEVCG_ACC_WRITE)))
        return 1;
    struct tarq_device device = {.major = ctx->major, .minor = ctx->minor};
    if (!bpf_map_lookup_elem(&guarded_devices, &device))
        return 1;

    const __u32 tgid = bpf_get_current_pid_tgid() >> 32;
    if (tgid == exempt_tgid)
        return 1;
    count_request(tgid);

    const __u32 *verdict = bpf_map_lookup_elem(&verdicts, &tgid);
    return verdict && *verdict == TARQ_VERDICT_ALLOW;
}
