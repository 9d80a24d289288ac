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

/* One record on the first-request ring, of one of two kinds:
 * - TARQ_RECORD_FIRST_REQUEST: a process image asked for the first time, and the real user
 *   id it asked as (whose the entry is). When it took the place of another image's count
 *   under the same id (a reused id, an exec), that image and its last count come along, so
 *   that no request goes uncounted.
 * - TARQ_RECORD_USER_CAPPED: a process of the user uid was refused untracked, since the
 *   user's processes hold all the request counts a user may hold; sent once until the user's
 *   count falls below the bound again. */
struct tarq_first_request {
    tarq_u32 tgid;
    tarq_u32 replaced_count; /* 0: it replaced none */
    struct tarq_process_image image;
    struct tarq_process_image replaced;
    tarq_u32 uid;
    tarq_u32 kind;
    /* The node it asked for; 0:0 in the records of a guard older than this field, which are
     * shorter. */
    tarq_u32 major;
    tarq_u32 minor;
};

#define TARQ_RECORD_FIRST_REQUEST 0
#define TARQ_RECORD_USER_CAPPED 1

/* One record on the further-request ring, of one of two kinds:
 * - TARQ_RECORD_REFUSED_AGAIN: a tracked process image without Allow (no verdict, or Pause)
 *   was refused again, so that tarqd learns of it without reading every count. At most one
 *   per process in TARQ_FURTHER_REQUEST_INTERVAL_NS, its first request included: a burst of
 *   opens is one record, and the counts tell the rest.
 * - TARQ_RECORD_OPENED: a process opened a guarded node, allowed, so that tarqd knows who
 *   uses the camera even when the use is too short for any look at the holders. At most one
 *   per process and node in TARQ_FURTHER_REQUEST_INTERVAL_NS. */
struct tarq_further_request {
    tarq_u32 tgid;
    tarq_u32 kind;
    struct tarq_process_image image;
    tarq_u32 uid; /* the real user id it opened as */
    tarq_u32 major;
    tarq_u32 minor;
    tarq_u32 reserved;
};

#define TARQ_RECORD_REFUSED_AGAIN 0
#define TARQ_RECORD_OPENED 1

#define TARQ_FURTHER_REQUEST_INTERVAL_NS 100000000ULL

/* Key of the pace of TARQ_RECORD_OPENED records. */
struct tarq_opened_key {
    tarq_u32 tgid;
    tarq_u32 major;
    tarq_u32 minor;
};

/* Value of the request-count map, keyed by thread group id: the image counted, and the user
 * whose share of the map it takes. */
struct tarq_request_count {
    struct tarq_process_image image;
    tarq_u32 count;
    tarq_u32 uid;
};

/* Value of the per-user map, keyed by real user id. */
struct tarq_user_share {
    tarq_u32 tracked; /* request counts held for the user's processes */
    tarq_u32 told;    /* a TARQ_RECORD_USER_CAPPED record went out since it last fell below */
};

/* The argument of the forget program: drop this image's request count under this id. */
struct tarq_forget {
    tarq_u32 tgid;
    tarq_u32 reserved;
    struct tarq_process_image image;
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
/* Request counts one user's processes may hold at once, so that no user can fill the map and
 * keep every other user's processes from being listed; root's system services may need more.
 * A process past its user's bound is refused without being tracked or listed. */
#define TARQ_MAX_TRACKED_PER_USER 64
#define TARQ_MAX_TRACKED_FOR_ROOT 256
/* Users with a share at once (a share stays while its user has one tracked process). */
#define TARQ_MAX_TRACKED_USERS 1024
/* Each record takes 56 bytes (8 of header), so the ring holds a record for every tracked
 * process even if the daemon has read none of them; its size must be a power of two. */
#define TARQ_FIRST_REQUEST_RING_BYTES (64 * TARQ_MAX_TRACKED_PROCESSES)
/* Each record takes 48 bytes: room for a record of each tracked process between two reads. A
 * refusal's record that finds it full is lost, and its request is counted when a client asks
 * CountChanges or the process asks again; an open's is found by tarqd's next look at the
 * holders. A power of two and of the page size. */
#define TARQ_FURTHER_REQUEST_RING_BYTES (64 * TARQ_MAX_TRACKED_PROCESSES)

#endif
