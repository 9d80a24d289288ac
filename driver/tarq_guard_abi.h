/* What the kernel guard (tarq_guard.bpf.c) and tarqd share: map layouts, verdict values and
 * the bounds of the maps. Plain C, since the BPF side is compiled as C. */
#ifndef TARQ_GUARD_ABI_H
#define TARQ_GUARD_ABI_H

#ifdef __cplusplus
#include <cstdint>
typedef std::uint32_t tarq_u32;
#else
typedef __u32 tarq_u32;
#endif

/* Key of the guarded-devices map: a character device's numbers. */
struct tarq_device {
    tarq_u32 major;
    tarq_u32 minor;
};

/* One record on the first-request ring: a process (thread group id) asked for the first time. */
struct tarq_first_request {
    tarq_u32 tgid;
};

/* Verdict map values; the numbers of the process table's Verdict. */
#define TARQ_VERDICT_NONE 0
#define TARQ_VERDICT_PAUSE 1
#define TARQ_VERDICT_BLOCK 2
#define TARQ_VERDICT_ALLOW 3

/* Video devices guarded at once; more are left unguarded and logged. */
#define TARQ_MAX_GUARDED_DEVICES 64
/* Processes with a request count or verdict at once. A process that asks while the maps are
 * full is refused and not listed (it can have no verdict); its next open asks again. */
#define TARQ_MAX_TRACKED_PROCESSES 1024
/* Each record takes 16 bytes (8 of header), so the ring holds a record for every tracked
 * process even if the daemon has read none of them. */
#define TARQ_FIRST_REQUEST_RING_BYTES (16 * TARQ_MAX_TRACKED_PROCESSES)

#endif
