#pragma once

// tarqd's core: the kernel guard, the process list, the cameras' uses, the history and the
// control protocol, served from one poll loop over the first-request ring, the listed
// processes' and the camera holders' pidfds, the guarded nodes' inotify, the holder looks'
// eventfd, a signalfd and the server's sockets. The kernel never waits for it: every open is
// decided in the kernel from the verdict map, so a slow or stopped daemon delays no open, it only
// leaves newcomers refused until they are listed and given a verdict.

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "camera_uses.h"
#include "daemon_options.h"
#include "device_guard.h"
#include "device_watcher.h"
#include "filter_packet.h"
#include "guarded_devices.h"
#include "history_store.h"
#include "holder_looks.h"
#include "holder_sweep.h"
#include "node_touch.h"
#include "node_watch.h"
#include "peer_policy.h"
#include "process_table.h"
#include "protocol_server.h"
#include "tarq_guard_abi.h"

// List entries kept, ended processes' included: kMaxListedProcesses of the wire format,
// which clients read no further than. At the bound the oldest entry of an ended process
// makes room; twice the tracked processes, so that there is always one.
static_assert(kMaxListedProcesses == 2 * TARQ_MAX_TRACKED_PROCESSES);

// Log lines held back while clients wait for answers; more are counted and dropped.
inline constexpr std::size_t kMaxPendingLogLines = 256;

// History events one user's processes (root's aside) may add in a second; more are dropped and
// counted, so that no user can push everybody else's history out past the bounds in a moment.
inline constexpr std::uint32_t kMaxHistoryEventsPerUserPerSecond = 50;

// The processes the guard told of an open of lately, looked at first when a node is opened
// again: the guard tells of one open per process and node in its interval, and a process that
// closed and opens again within it is found by that look rather than by one at every process.
inline constexpr std::size_t kRecentOpeners = 64;
inline constexpr std::chrono::seconds kRecentOpenerTime{1};

// Node events read at once that make tarqd stop watching the nodes for kMinLookSpacing.
inline constexpr std::size_t kNodeEventsForPause = 64;

// How long a history write waits for its commit at most: what a crash may lose.
inline constexpr std::chrono::seconds kHistoryCommitInterval{1};

// tarqd's exit statuses.
inline constexpr int kExitStopped = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 64;
// The kernel would not load or attach the guard (EX_UNAVAILABLE).
inline constexpr int kExitGuardUnavailable = 69;

class TarqDaemon {
public:
    explicit TarqDaemon(DaemonOptions options);
    ~TarqDaemon();
    TarqDaemon(const TarqDaemon&) = delete;
    TarqDaemon& operator=(const TarqDaemon&) = delete;

    // Takes the stop and reread signals, attaches the guard and starts serving. Call before
    // any thread is started. kExitStopped when it runs, another exit status when it failed.
    int start();
    // Serves until SIGTERM or SIGINT; the guard is detached on return.
    int run();

private:
    struct ListedProcess {
        int pidfd;
        ProcessImage image;              // the program it runs, as listed last
        uid_t user;                      // whose entry it is
        Verdict verdict;                 // the one in force in the kernel
        std::uint32_t requestsSeen = 0;  // its count when changes were last counted
        DeviceNumber firstNode{0, 0};    // of its first refused open; 0:0 when not told
    };

    void readFilterLists();
    // Keeps what CountGuardedDevices answers and tells the service manager.
    void noteGuardedCount(const std::vector<GuardedDevice>& devices, std::size_t guardedNodes);
    std::string guardedStatus() const;
    void handleSignals(bool& stop);
    void onFirstRequest(const FirstRequest& request);
    // The program's name (program_name.h) while the process runs that image; empty otherwise.
    std::string nameOf(pid_t process, const ProcessImage& image) const;
    void onProcessEnded(pid_t process);
    // Told once per user and run.
    void onUserCapped(uid_t user);
    void takeCountOf(pid_t process, const ProcessImage& image);
    void setCountOf(pid_t process, const ProcessImage& image, std::uint32_t count);
    ProcessTableEntry* entryOf(pid_t process, const ProcessImage& image);
    void retireEntry(pid_t process, const ProcessImage& image);
    // The answer's status to a verdict for the table entry at index.
    std::uint32_t onVerdict(std::size_t index, Verdict verdict,
                            const ProtocolServer::VerdictOrigin& origin);
    // An Allow came into force: the nodes the process was refused on are touched, so that a
    // media server that was refused looks at them again.
    void touchRefusedNodes(pid_t process, const ListedProcess& listed);
    void refreshEntry(std::size_t index);
    std::uint32_t countChanges(uid_t clientUser);
    // Moves the change counters and tells the subscribers.
    void noteChange(uid_t user);
    // An undecided or paused process whose kernel count moved since last seen is a change.
    void noteFurtherRequests(pid_t process, ListedProcess& listed);
    // The kernel told of a refused open of a tracked process that has no Allow.
    void onFurtherRequest(pid_t process, const ProcessImage& image);
    bool isRunningEntry(std::size_t index);
    bool makeRoomInList();
    void shutDown();
    // Lists the processes an earlier tarqd's guard still tracks, with their verdicts.
    void takeOverTrackedProcesses();

    // Camera activity: who holds the guarded nodes, and the history.
    void startActivity();
    // The guarded nodes changed: their paths are watched and looked for.
    void followGuardedNodes();
    void onAllowedOpen(const AllowedOpen& open);
    void onUseBegan(CameraUse& use);
    void onUseEnded(const CameraUse& use, std::int64_t endMs);
    void postUseChange(uid_t user);
    UseCount useCountFor(uid_t clientUser) const;
    std::optional<std::vector<std::byte>> answerActivity(uid_t clientUser,
                                                         const FilterPacket& request);
    std::string cameraOf(DeviceNumber device) const;
    // Adds the event unless its user is past kMaxHistoryEventsPerUserPerSecond; its id, or 0.
    std::int64_t recordHistory(const HistoryEvent& event);
    // Milliseconds until the history's batch is due, the node watch is read again or a node
    // is touched (-1: nothing waits).
    int pollTimeout() const;
    void commitHistoryWhenDue(bool now = false);

    void log(std::string line);
    void flushLog();

    DaemonOptions options_;
    PeerAccessList access_;
    ProcessTable table_;
    ProtocolServer server_;
    std::unique_ptr<DeviceGuard> guard_;
    // The listed processes that still run, by id.
    std::unordered_map<pid_t, ListedProcess> running_;
    // Move at every new entry and every further request of an undecided or paused process:
    // every user's, and each user's own.
    std::uint32_t changes_ = 0;
    std::unordered_map<uid_t, std::uint32_t> changesOfUser_;
    std::unordered_set<uid_t> cappedUsersTold_;
    int signalFd_ = -1;
    // SIGTERM or SIGINT asked it to stop: only then is the guard taken away.
    bool stopSignalled_ = false;
    // Cameras coming and going, lists written: what is guarded follows them at once.
    std::unique_ptr<DeviceWatcher> watcher_;
    // Ends the holders of a blocked program's camera on a thread of its own, made once the
    // signals are blocked, so that the thread never takes a stop signal.
    std::unique_ptr<HolderSweep> sweep_;
    GuardedCount guardedCount_;
    // What the lists said when last read.
    std::vector<GuardedDevice> guardedDevices_;
    bool guardedOnce_ = false;
    std::unique_ptr<HistoryStore> history_;
    std::optional<std::chrono::steady_clock::time_point> historyCommitDue_;
    // Events each user added in the second that began at historySecond_, and those dropped.
    std::chrono::steady_clock::time_point historySecond_;
    std::unordered_map<uid_t, std::uint32_t> historyEventsOfUser_;
    std::unordered_map<uid_t, std::uint64_t> historyEventsDropped_;
    std::unique_ptr<NodeWatch> nodeWatch_;
    std::optional<std::chrono::steady_clock::time_point> nodeWatchQuietUntil_;
    std::unique_ptr<HolderLooks> looks_;
    NodeTouches touches_;
    CameraUses uses_;
    // The guarded nodes' paths, for the uses' and requests' camera.
    std::map<DeviceNumber, std::string> nodePaths_;
    // The guarded cgroup below the cgroup v2 mount; empty: every process.
    std::string guardedCgroup_;
    // Move at every begin and end of a use: every user's, and each user's own.
    std::uint32_t useChanges_ = 0;
    std::unordered_map<uid_t, std::uint32_t> useChangesOfUser_;
    std::unordered_set<uid_t> usesFullTold_;
    std::deque<std::pair<pid_t, std::chrono::steady_clock::time_point>> recentOpeners_;
    // The processes of the uses and the recent openers.
    std::vector<pid_t> likelyHolders();
    // Listing what an earlier tarqd's guard tracks: those are no new requests.
    bool takingOver_ = false;
    std::vector<std::string> pendingLog_;
    std::size_t droppedLogLines_ = 0;
};
