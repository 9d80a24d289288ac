/* What the kernel guard (tarq_guard.bpf.c) and tarqd share: map layouts, verdict values and
 * the bounds of the maps. Plain C, since the BPF side is compiled as C. */
#ifndef TARQ_GUARD_ABI_H
#define TARQ_GUARD_ABI_H

#ifdef __cplusplus
#include <cstdint>
typedef std::uint32_t tarq_u32;
typedef std::uint64_t tarq_u64;
#else
typedef __u32 tarq_u32;
typedef __u64 tarq_u64;
#endif

/* Key of the guarded-devices map: a character device's numbers. */
struct tarq_device {
    tarq_u32 major;
    tarq_u32 minor;
};

/* Which process, and which program in it: the thread-group leader's start time (ns since
 * boot) and its exec generation. A reused process id has another start time; a process that
 * executed another program has a higher exec generation. */
struct tarq_process_image {
    tarq_u64 start_time;
    tarq_u64 exec_id;
};

/* One record on the first-request ring: a process image asked for the first time, and the
 * real user id it asked as (whose the entry is). When it took the place of another image's
 * count under the same id (a reused id, an exec), that image and its last count come along,
 * so that no request goes uncounted. */
struct tarq_first_request {
    tarq_u32 tgid;
    tarq_u32 replaced_count; /* 0: it replaced none */
    struct tarq_process_image image;
    struct tarq_process_image replaced;
    tarq_u32 uid;
    tarq_u32 reserved;
};

/* Value of the request-count map, keyed by thread group id: the image counted. */
struct tarq_request_count {
    struct tarq_process_image image;
    tarq_u32 count;
    tarq_u32 reserved;
};

/* Value of the verdict map, keyed by thread group id: the verdict holds for this image only. */
struct tarq_verdict {
    struct tarq_process_image image;
    tarq_u32 verdict;
    tarq_u32 reserved;
};

/* Verdict values; the numbers of the process table's Verdict. */
#define TARQ_VERDICT_NONE 0
#define TARQ_VERDICT_PAUSE 1
#define TARQ_VERDICT_BLOCK 2
#define TARQ_VERDICT_ALLOW 3

/* Video devices guarded at once; more are left unguarded and logged. */
#define TARQ_MAX_GUARDED_DEVICES 64
/* Processes with a request count or verdict at once. A process that asks while the maps are
 * full is refused and not listed (it can have no verdict); its next open asks again. */
#define TARQ_MAX_TRACKED_PROCESSES 1024
/* Each record takes 56 bytes (8 of header), so the ring holds a record for every tracked
 * process even if the daemon has read none of them; its size must be a power of two. */
#define TARQ_FIRST_REQUEST_RING_BYTES (64 * TARQ_MAX_TRACKED_PROCESSES)

#endif
