// Owns: the guard's maps past loading, the process list, the pidfds of listed processes, the
// camera uses with their holders' pidfds, the history and the clients. The history and the
// uses only watch: a step of theirs that fails (the history's file, a look at the holders)
// loses what they tell, never an answer to a client or the guard. Opens are answered by the kernel
// program alone (allowed exactly with an Allow verdict), so no failure here can leave an open
// waiting: a step that fails leaves the process refused, and where that would keep it from ever
// being listed (a first request that could not be taken in), its count is dropped so that its next
// open reports again.

#include "tarq_daemon.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "activity_answers.h"
#include "cgroup_root.h"
#include "control_request.h"
#include "device_filter_store_linux.h"
#include "guarded_devices.h"
#include "holder_sweep.h"
#include "log_text.h"
#include "process_folder.h"
#include "process_handle_linux.h"
#include "process_query.h"
#include "program_name_linux.h"
#include "readiness.h"

namespace {

const char* verdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::Allow:
            return "allow";
        case Verdict::Block:
            return "block";
        case Verdict::Pause:
            return "pause";
        case Verdict::None:
            break;
    }
    return "none";
}

std::string describeProcess(pid_t process) {
    const std::string executable = queryProcessImagePath(process);
    return "process " + std::to_string(process) + " (" +
           (executable.empty() ? "ended" : executable) + ")";
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::uint32_t verdictCommand(Verdict verdict) {
    switch (verdict) {
        case Verdict::Allow:
            return Allow;
        case Verdict::Block:
            return Block;
        case Verdict::Pause:
            return Pause;
        case Verdict::None:
            break;
    }
    return 0;
}

// The guarded cgroup's path as /proc/PID/cgroup writes it; empty for every process.
std::string cgroupBelowMount(const std::string& cgroup) {
    if (cgroup.empty()) {
        return {};
    }
    std::ifstream in("/proc/self/mountinfo");
    std::ostringstream text;
    text << in.rdbuf();
    const std::optional<std::string> mount = findCgroup2Mount(text.str());
    if (!mount || !cgroup.starts_with(*mount)) {
        return {};
    }
    std::string below = cgroup.substr(mount->size());
    while (below.size() > 1 && below.back() == '/') {
        below.pop_back();
    }
    return below.empty() || below == "/" ? std::string() : below;
}

// One pidfd per running listed process and per camera use, besides the clients and a few of
// our own.
void raiseDescriptorLimit() {
    const rlim_t wanted = TARQ_MAX_TRACKED_PROCESSES + kMaxCameraUses + kMaxClients + 64;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
        limit.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

TarqDaemon::TarqDaemon(DaemonOptions options)
    : options_(std::move(options)),
      server_(table_,
              [this](const PeerCredentials& peer) { return mayUseControlSocket(peer, access_); }),
      uses_({[this](CameraUse& use) { onUseBegan(use); },
             [this](const CameraUse& use, std::int64_t endMs) { onUseEnded(use, endMs); },
             [this](uid_t user) {
                 if (usesFullTold_.insert(user).second) {
                     log("user " + std::to_string(user) +
                         " has as many camera uses as tarqd follows for one user; further ones "
                         "are not followed");
                 }
             }}) {
    server_.setVerdictListener(
        [this](std::size_t index, Verdict verdict, const ProtocolServer::VerdictOrigin& origin) {
            return onVerdict(index, verdict, origin);
        });
    server_.setActivityAnswerer([this](uid_t clientUser, const FilterPacket& request) {
        return answerActivity(clientUser, request);
    });
    server_.setEntryRefresher([this](std::size_t index) { refreshEntry(index); });
    server_.setChangeCounter([this](uid_t clientUser) { return countChanges(clientUser); });
    server_.setGuardedCounter([this] { return guardedCount_; });
}

TarqDaemon::~TarqDaemon() {
    shutDown();
    if (signalFd_ >= 0) {
        ::close(signalFd_);
    }
}

int TarqDaemon::start() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0 ||
        (signalFd_ = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC)) < 0) {
        log(std::string("cannot take signals: ") + std::strerror(errno));
        flushLog();
        return kExitFailed;
    }
    ::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    try {
        sweep_ = std::make_unique<HolderSweep>();
        looks_ = std::make_unique<HolderLooks>();
    } catch (const std::system_error& error) {
        log(std::string("cannot start the holder sweep: ") + error.what());
        flushLog();
        return kExitFailed;
    }

    std::string error;
    if (!resolvePeerAccessList(options_.allowedUsers, options_.allowedGroups, kDefaultControlGroup,
                               access_, error)) {
        log(error);
        flushLog();
        return kExitUsage;
    }
    guard_ = DeviceGuard::load(options_.pinFolder, error);
    if (!guard_) {
        log(error);
        flushLog();
        return kExitGuardUnavailable;
    }
    const int cgroup =
        options_.cgroup.empty() ? openCgroup2Root(error) : openCgroup(options_.cgroup, error);
    if (cgroup < 0) {
        log(error);
        flushLog();
        return kExitFailed;
    }
    // Watching before the first reading, so that nothing that appears in between is missed.
    watcher_ =
        DeviceWatcher::open({"/dev",
                             options_.sysRoot,
                             {options_.filterLists, driverListRootBeside(options_.filterLists)}},
                            error);
    if (!watcher_) {
        log(error + "; cameras plugged in later are guarded from the next SIGHUP");
    }
    startActivity();
    // Guarding the devices first: from the moment it is attached, the guard refuses.
    readFilterLists();
    const bool attached = guard_->attach(cgroup, error);
    ::close(cgroup);
    if (!attached) {
        log(error);
        flushLog();
        return kExitGuardUnavailable;
    }
    if (!guard_->pinProblem().empty()) {
        log("the guard is not pinned (" + guard_->pinProblem() +
            "): should tarqd end other than by SIGTERM, the cameras are open until it is back");
    }
    if (guard_->tookOver()) {
        takeOverTrackedProcesses();
    }
    if (!server_.listen(options_.socketPath, error)) {
        log(error);
        flushLog();
        return kExitFailed;
    }
    log("guard attached to " + (options_.cgroup.empty() ? "the cgroup v2 root" : options_.cgroup) +
        "; serving " + options_.socketPath);
    flushLog();
    notifyReady(guardedStatus());
    return kExitStopped;
}

int TarqDaemon::run() {
    int status = kExitStopped;
    for (bool stop = false; !stop;) {
        std::vector<pollfd> descriptors{{signalFd_, POLLIN, 0},
                                        {guard_->firstRequestDescriptor(), POLLIN, 0}};
        std::vector<pid_t> watched;
        for (const auto& [process, listed] : running_) {
            descriptors.push_back({listed.pidfd, POLLIN, 0});
            watched.push_back(process);
        }
        const std::size_t serverStart = descriptors.size();
        for (const pollfd& descriptor : server_.pollDescriptors()) {
            descriptors.push_back(descriptor);
        }
        const std::size_t serverEnd = descriptors.size();
        descriptors.push_back({sweep_->readyFd(), POLLIN, 0});
        if (watcher_) {
            descriptors.push_back({watcher_->descriptor(), POLLIN, 0});
        }
        const std::size_t activityStart = descriptors.size();
        descriptors.push_back({looks_->readyFd(), POLLIN, 0});
        // A flood of opens and closes is read in batches: the looks it leads to are spaced
        // anyway, and the kernel keeps (and at its bound, sums up) what comes meanwhile; or,
        // paused, keeps nothing, and the holders are looked at when the watch resumes.
        if (nodeWatchQuietUntil_ && std::chrono::steady_clock::now() >= *nodeWatchQuietUntil_) {
            nodeWatchQuietUntil_.reset();
        }
        if (nodeWatch_ && nodeWatch_->paused() && !nodeWatchQuietUntil_) {
            nodeWatch_->resume();
            looks_->request(true, likelyHolders());
        }
        descriptors.push_back(
            {nodeWatch_ && !nodeWatchQuietUntil_ ? nodeWatch_->descriptor() : -1, POLLIN, 0});
        bool useEnded = false;
        for (const int pidfd : uses_.pidfds()) {
            descriptors.push_back({pidfd, POLLIN, 0});
        }

        if (::poll(descriptors.data(), descriptors.size(), pollTimeout()) < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            log(std::string("poll: ") + std::strerror(errno));
            status = kExitFailed;
            break;
        }
        // A camera that appeared is guarded before anything else is done. Read whether or
        // not the watch said so, before any client is answered: a client that wrote a list or
        // plugged a camera in before asking finds it guarded.
        if (watcher_ && watcher_->takeChanges()) {
            readFilterLists();
        }
        // Ended processes first: one that ended gives up its id before a newcomer with the
        // same id, whose first request may wait in the ring, is taken in.
        for (std::size_t i = 0; i < watched.size(); ++i) {
            if (descriptors[2 + i].revents != 0) {
                onProcessEnded(watched[i]);
            }
        }
        for (std::size_t i = activityStart + 2; i < descriptors.size(); ++i) {
            useEnded |= descriptors[i].revents != 0;
        }
        // A holder that ended may have left its descriptor to a child or to a process it
        // passed it to: everyone is looked at.
        if (useEnded && uses_.endEndedProcesses(nowMs())) {
            looks_->request(true);
        }
        // Read whether or not the ring said so: the kernel tells of new records a moment
        // later, and a client must find a process listed once its open has been refused.
        guard_->takeFirstRequests(
            [this](const FirstRequest& request) { onFirstRequest(request); },
            [this](uid_t user) { onUserCapped(user); },
            [this](pid_t process, const ProcessImage& image) { onFurtherRequest(process, image); },
            [this](const AllowedOpen& open) { onAllowedOpen(open); });
        if (nodeWatch_ && descriptors[activityStart + 1].revents != 0) {
            // An open the guard told of is followed already; any other (a process outside
            // the guarded cgroup, a guard that could not tell) is found by looking at all.
            // A close ends someone's use: the known holders are looked at.
            const NodeWatch::Seen seen = nodeWatch_->take();
            nodeWatchQuietUntil_ = std::chrono::steady_clock::now() + kMinLookSpacing;
            // A flood: reading its events costs more than a look at the holders, which is
            // what any of them leads to. Unwatched meanwhile, then looked at as if told.
            if (seen.events >= kNodeEventsForPause) {
                nodeWatch_->pause();
            }
            if (seen.opened || (seen.closed && uses_.size() > 0)) {
                looks_->request(seen.opened, likelyHolders());
            }
        }
        if (descriptors[activityStart].revents != 0) {
            for (HolderLook& look : looks_->take()) {
                uses_.apply(look, nowMs(),
                            [this](DeviceNumber device) { return cameraOf(device); });
            }
        }
        commitHistoryWhenDue();
        if (descriptors[0].revents != 0) {
            handleSignals(stop);
        }
        server_.handleEvents({descriptors.begin() + static_cast<std::ptrdiff_t>(serverStart),
                              descriptors.begin() + static_cast<std::ptrdiff_t>(serverEnd)});
        // In the turn that put an Allow in force, before the next request is read.
        for (std::string& line : touches_.touchDue(std::chrono::steady_clock::now())) {
            log(std::move(line));
        }
        if (descriptors[serverEnd].revents != 0) {
            for (std::string& line : sweep_->takeResults()) {
                log(std::move(line));
            }
        }
        flushLog();
    }
    shutDown();
    log(stopSignalled_ ? "stopped; guard detached" : "stopped; guard left in place");
    flushLog();
    return status;
}

void TarqDaemon::takeOverTrackedProcesses() {
    std::size_t taken = 0;
    for (const TrackedProcess& tracked : guard_->trackedProcesses()) {
        // A process that ended while no tarqd ran leaves its count and verdict behind.
        if (guard_->currentImage(tracked.process) != tracked.image) {
            guard_->forget(tracked.process, tracked.image);
            continue;
        }
        // Listed again, not asking again: nothing for the history.
        takingOver_ = true;
        onFirstRequest({tracked.process, tracked.image, tracked.user, {}, 0});
        takingOver_ = false;
        const auto listed = running_.find(tracked.process);
        if (listed == running_.end() || listed->second.image != tracked.image) {
            continue;  // could not be listed, and forgotten for it
        }
        listed->second.verdict = tracked.verdict;
        listed->second.requestsSeen = tracked.requestCount;
        if (ProcessTableEntry* entry = entryOf(tracked.process, tracked.image)) {
            entry->verdict = tracked.verdict;
        }
        ++taken;
    }
    log("took over the guard left in place, with " + std::to_string(taken) +
        " running process(es) and their verdicts");
}

void TarqDaemon::shutDown() {
    server_.close();
    // Nobody follows the uses any more: they end in the history now.
    uses_.endAll(nowMs());
    commitHistoryWhenDue(true);
    // Asked to stop, tarqd takes its guard away; ended by anything else (a failure, a kill),
    // it leaves it pinned, so that the cameras stay closed until the next tarqd takes over.
    if (guard_ && stopSignalled_) {
        guard_->detach();
    }
    guard_.reset();
    for (const auto& [process, listed] : running_) {
        ::close(listed.pidfd);
    }
    running_.clear();
}

void TarqDaemon::handleSignals(bool& stop) {
    for (;;) {
        signalfd_siginfo info{};
        const ssize_t n = ::read(signalFd_, &info, sizeof info);
        if (n != static_cast<ssize_t>(sizeof info)) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return;  // EAGAIN: all taken
        }
        if (info.ssi_signo == SIGHUP) {
            readFilterLists();
        } else {
            stop = true;
            stopSignalled_ = true;
        }
    }
}

void TarqDaemon::readFilterLists() {
    const std::vector<GuardedDevice> devices =
        findGuardedDevices(options_.sysRoot, options_.filterLists);
    // Told only when it changed: a burst of events that changed nothing says nothing.
    if (guardedOnce_ && devices == guardedDevices_) {
        return;
    }
    guardedOnce_ = true;
    guardedDevices_ = devices;
    std::vector<DeviceNumber> numbers;
    std::string names;
    for (const GuardedDevice& device : devices) {
        numbers.push_back(device.number);
        names += " " + device.entryName + " (" + std::to_string(device.number.major) + ":" +
                 std::to_string(device.number.minor) + ")";
    }
    const std::size_t guarded = guard_->setGuardedDevices(numbers);
    log("guarding " + std::to_string(guarded) +
        " device node(s):" + (names.empty() ? " none" : names));
    noteGuardedCount(devices, guarded);
    followGuardedNodes();
    if (guarded < devices.size()) {
        log("more than " + std::to_string(TARQ_MAX_GUARDED_DEVICES) +
            " devices hold the filter; the rest are not guarded");
    }
}

void TarqDaemon::noteGuardedCount(const std::vector<GuardedDevice>& devices,
                                  std::size_t guardedNodes) {
    // Past the guard's bound the nodes are cut; the cameras are counted of those kept.
    const std::vector<GuardedDevice> kept(
        devices.begin(), devices.begin() + static_cast<std::ptrdiff_t>(guardedNodes));
    guardedCount_ = {static_cast<std::uint32_t>(guardedNodes),
                     static_cast<std::uint32_t>(countCameras(kept))};
    notifyStatus(guardedStatus());
    server_.postGuardedEvent(guardedCount_);
}

std::string TarqDaemon::guardedStatus() const {
    return "guarding " + std::to_string(guardedCount_.nodes) + " device node(s) of " +
           std::to_string(guardedCount_.cameras) + " camera(s)";
}

bool TarqDaemon::isRunningEntry(std::size_t index) {
    const ProcessTableEntry* entry = table_.entry(index);
    if (entry == nullptr) {
        return false;
    }
    // Entries of earlier processes with the id, or of programs it ran before, are not.
    const auto listed = running_.find(entry->processId);
    return listed != running_.end() && listed->second.image == entry->image &&
           table_.find(entry->processId) == entry;
}

bool TarqDaemon::makeRoomInList() {
    if (table_.size() < kMaxListedProcesses) {
        return true;
    }
    for (std::size_t i = 0; i < table_.size(); ++i) {
        if (!isRunningEntry(i)) {
            table_.removeAt(i);
            return true;
        }
    }
    return false;
}

void TarqDaemon::onFirstRequest(const FirstRequest& request) {
    const pid_t process = request.process;
    if (request.replacedCount > 0) {
        setCountOf(process, request.replaced, request.replacedCount);
    }
    int pidfd = -1;
    if (const auto listed = running_.find(process); listed != running_.end()) {
        if (listed->second.image == request.image) {
            return;  // listed and running: its count goes on in the kernel
        }
        if (processHasEnded(listed->second.pidfd)) {
            onProcessEnded(process);  // the id went to a newcomer before we saw the end
        } else {
            // The process executed another program: a new request. The earlier program's
            // entry keeps its count; its verdict can never apply again.
            retireEntry(process, listed->second.image);
            guard_->forget(process, listed->second.image);
            pidfd = listed->second.pidfd;
            running_.erase(listed);
        }
    }
    const std::uint32_t count = guard_->requestCount(process, request.image).value_or(1);
    if (!makeRoomInList()) {
        guard_->forget(process, request.image);
        if (pidfd >= 0) {
            ::close(pidfd);
        }
        log("the list is full of running processes; " + describeProcess(process) +
            " stays refused and asks again at its next open");
        return;
    }
    // Read now, as root, so that a client that cannot look into another user's process
    // still learns its program.
    std::string program = nameOf(process, request.image);
    HistoryEvent asked;
    asked.timeMs = nowMs();
    asked.kind = HistoryKind::Request;
    asked.process = process;
    asked.user = request.user;
    asked.program = program;
    asked.camera = cameraOf(request.device);
    if (!takingOver_) {
        recordHistory(asked);
    }
    table_.append(process, count, request.image, std::move(program), request.user);
    if (pidfd < 0) {
        pidfd = openPidfd(process);
    }
    if (pidfd < 0) {
        // Listed, since it asked; but unwatched, its id must not carry its state.
        const int error = errno;
        guard_->forget(process, request.image);
        log("process " + std::to_string(process) + " asked for a camera and " +
            (error == ESRCH ? std::string("ended")
                            : "cannot be watched: " + std::string(std::strerror(error))));
        return;
    }
    running_[process] = {pidfd, request.image, request.user, Verdict::None, count, request.device};
    noteChange(request.user);
    log(describeProcess(process) + " asks for a camera");
}

std::string TarqDaemon::nameOf(pid_t process, const ProcessImage& image) const {
    const int folder = openProcessDirectory(process);
    if (folder < 0) {
        return {};
    }
    std::string name = queryProgramNameAt(folder);
    ::close(folder);
    // Still the image that asked, then the folder was its own all along, and the name is of
    // the program it asked with, not of one it executed or of a process that took its id.
    if (guard_->currentImage(process) != image) {
        name.clear();
    }
    return name;
}

void TarqDaemon::onUserCapped(uid_t user) {
    if (!cappedUsersTold_.insert(user).second) {
        return;
    }
    log("user " + std::to_string(user) + " has " +
        std::to_string(user == 0 ? TARQ_MAX_TRACKED_FOR_ROOT : TARQ_MAX_TRACKED_PER_USER) +
        " processes waiting for or holding a decision; that user's further processes are "
        "refused without being listed");
}

void TarqDaemon::takeCountOf(pid_t process, const ProcessImage& image) {
    if (const auto count = guard_->requestCount(process, image)) {
        setCountOf(process, image, *count);
    }
}

ProcessTableEntry* TarqDaemon::entryOf(pid_t process, const ProcessImage& image) {
    for (std::size_t i = table_.size(); i-- > 0;) {
        ProcessTableEntry* entry = table_.entry(i);
        if (entry->processId == process && entry->image == image) {
            return entry;
        }
    }
    return nullptr;
}

void TarqDaemon::setCountOf(pid_t process, const ProcessImage& image, std::uint32_t count) {
    if (ProcessTableEntry* entry = entryOf(process, image)) {
        entry->requestCount = count;
    }
}

void TarqDaemon::retireEntry(pid_t process, const ProcessImage& image) {
    takeCountOf(process, image);
    // The program no longer runs under this entry: nobody is to decide about it any more,
    // and a client asking the system about the id learns what runs under it now.
    if (ProcessTableEntry* entry = entryOf(process, image)) {
        entry->programPath.clear();
    }
}

void TarqDaemon::onProcessEnded(pid_t process) {
    const auto listed = running_.find(process);
    if (listed == running_.end()) {
        return;
    }
    retireEntry(process, listed->second.image);
    // The kernel would not apply its verdict to another process; dropping it frees the room.
    guard_->forget(process, listed->second.image);
    ::close(listed->second.pidfd);
    running_.erase(listed);
}

std::uint32_t TarqDaemon::onVerdict(std::size_t index, Verdict verdict,
                                    const ProtocolServer::VerdictOrigin& origin) {
    // The entry the client read must be what its process runs now. tarqd hears of an exec only
    // at the program's next open, and a process may have ended and its id gone to another:
    // the kernel says what runs under the id at this moment.
    if (!isRunningEntry(index)) {
        return kStatusRefused;
    }
    ProcessTableEntry& entry = *table_.entry(index);
    const pid_t process = entry.processId;
    if (guard_->currentImage(process) != entry.image) {
        log(describeProcess(process) + " no longer runs the program its " + verdictName(verdict) +
            " was for; nothing given");
        return kStatusRefused;
    }
    ListedProcess& listed = running_.at(process);
    if (!guard_->setVerdict(process, entry.image, verdict)) {
        log("cannot put the verdict for process " + std::to_string(process) +
            " in force: " + std::strerror(errno));
        return kStatusNotInForce;
    }
    entry.verdict = verdict;
    // Linux cannot take back a descriptor it gave: the blocked program's holders of a guarded
    // node are ended, since the user asked for the camera to stop. Off this loop, so that no
    // client and no camera that appears waits for a scan of many descriptors.
    if (verdict == Verdict::Block &&
        !sweep_->sweep(
            sweepRequestFor(process, listed.pidfd, guard_->guardedDevices(), entry.user))) {
        log(describeProcess(process) +
            ": too many Blocks wait to be carried out; its camera's holders were not looked for");
    }
    if (verdict == Verdict::Pause) {
        // From now on only further requests count as changes.
        listed.requestsSeen =
            guard_->requestCount(process, listed.image).value_or(listed.requestsSeen);
    }
    // The same verdict again (a client resends its lists' verdicts at every walk) changes
    // nothing, and is no event of the history either.
    if (listed.verdict == verdict) {
        return kStatusDone;
    }
    listed.verdict = verdict;
    log(describeProcess(process) + ": " + verdictName(verdict));
    if (verdict == Verdict::Allow) {
        touchRefusedNodes(process, listed);
    }
    HistoryEvent given;
    given.timeMs = nowMs();
    given.kind = HistoryKind::Verdict;
    given.process = process;
    given.user = entry.user;
    given.program = entry.programPath;
    given.verdict = verdictCommand(verdict);
    // What a newer client may say beyond the sources known today is kept as not said.
    given.source = origin.source == kVerdictSourceList || origin.source == kVerdictSourcePrompt
                       ? origin.source
                       : kVerdictSourceUnsaid;
    given.actor = origin.clientUser;
    recordHistory(given);
    return kStatusDone;
}

void TarqDaemon::touchRefusedNodes(pid_t process, const ListedProcess& listed) {
    // The guard names the node of a process's first request only, and tells of further refused
    // opens paced and without their nodes: a process that asked just once was refused on that
    // node alone; for any other, tarqd cannot tell which, and every guarded node is touched.
    const std::vector<DeviceNumber>& guarded = guard_->guardedDevices();
    const bool askedOnce =
        guard_->requestCount(process, listed.image) == 1u &&
        std::find(guarded.begin(), guarded.end(), listed.firstNode) != guarded.end();
    std::vector<NodeTouches::Node> nodes;
    for (const DeviceNumber& number : askedOnce ? std::vector{listed.firstNode} : guarded) {
        if (const auto path = nodePaths_.find(number); path != nodePaths_.end()) {
            nodes.push_back({number, path->second});
        }
    }
    touches_.ask(nodes);
}

void TarqDaemon::refreshEntry(std::size_t index) {
    if (!isRunningEntry(index)) {
        return;  // an ended process's count was taken when it ended
    }
    ProcessTableEntry* entry = table_.entry(index);
    if (const auto count = guard_->requestCount(entry->processId, entry->image)) {
        entry->requestCount = *count;
    }
}

void TarqDaemon::noteChange(uid_t user) {
    ++changes_;
    server_.postRequestEvent(user, changes_, ++changesOfUser_[user]);
}

void TarqDaemon::noteFurtherRequests(pid_t process, ListedProcess& listed) {
    if (listed.verdict != Verdict::None && listed.verdict != Verdict::Pause) {
        return;
    }
    const auto count = guard_->requestCount(process, listed.image);
    if (count && *count != listed.requestsSeen) {
        listed.requestsSeen = *count;
        noteChange(listed.user);
    }
}

void TarqDaemon::onFurtherRequest(pid_t process, const ProcessImage& image) {
    if (const auto listed = running_.find(process);
        listed != running_.end() && listed->second.image == image) {
        noteFurtherRequests(process, listed->second);
    }
}

std::uint32_t TarqDaemon::countChanges(uid_t clientUser) {
    // A paused process (its program was taken off the allowed list) or one still undecided
    // that asks again must reach the user as well: its count in the kernel tells. The kernel
    // tells of such requests too, but at most one per process in its interval.
    for (auto& [process, listed] : running_) {
        noteFurtherRequests(process, listed);
    }
    if (clientUser == 0) {
        return changes_;
    }
    const auto own = changesOfUser_.find(clientUser);
    return own == changesOfUser_.end() ? 0 : own->second;
}

void TarqDaemon::log(std::string line) {
    if (pendingLog_.size() >= kMaxPendingLogLines) {
        ++droppedLogLines_;
        return;
    }
    pendingLog_.push_back("tarqd: " + escapeLogText(line) + "\n");
}

void TarqDaemon::flushLog() {
    if (droppedLogLines_ > 0) {
        pendingLog_.push_back("tarqd: " + std::to_string(droppedLogLines_) +
                              " log lines dropped\n");
        droppedLogLines_ = 0;
    }
    for (const std::string& line : pendingLog_) {
        for (std::size_t done = 0; done < line.size();) {
            const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    pendingLog_.clear();
}

void TarqDaemon::startActivity() {
    guardedCgroup_ = cgroupBelowMount(options_.cgroup);
    std::string error;
    nodeWatch_ = NodeWatch::open(error);
    if (!nodeWatch_) {
        log(error + "; the cameras' uses are followed through the guard and holders' ends only");
    }
    history_ = std::make_unique<HistoryStore>(
        options_.historyPath, HistoryBounds{options_.historyDays, options_.historyEvents});
    history_->open(nowMs());
    if (const auto problem = history_->takeProblem()) {
        log(*problem);
    }
}

void TarqDaemon::followGuardedNodes() {
    nodePaths_.clear();
    std::vector<std::filesystem::path> nodes;
    for (const GuardedDevice& device : guardedDevices_) {
        const auto node = findDeviceNode(options_.devFolder, device.entryName, device.number);
        nodePaths_[device.number] =
            node ? node->string()
                 : (std::filesystem::path(options_.devFolder) / device.entryName).string();
        if (node) {
            nodes.push_back(*node);
        }
    }
    if (nodeWatch_) {
        nodeWatch_->watch(nodes);
    }
    const std::vector<DeviceNumber>& guarded = guard_->guardedDevices();
    uses_.keepOnly(guarded, nowMs());
    touches_.keepOnly(guarded);
    looks_->setScope(guarded, guardedCgroup_);
    // Whoever holds a node now, from before tarqd ran or before the node was guarded.
    looks_->request(true);
}

std::string TarqDaemon::cameraOf(DeviceNumber device) const {
    const auto node = nodePaths_.find(device);
    return node == nodePaths_.end() ? std::string() : node->second;
}

std::vector<pid_t> TarqDaemon::likelyHolders() {
    const auto now = std::chrono::steady_clock::now();
    while (!recentOpeners_.empty() && now - recentOpeners_.front().second > kRecentOpenerTime) {
        recentOpeners_.pop_front();
    }
    std::vector<pid_t> processes = uses_.processes();
    for (const auto& [process, told] : recentOpeners_) {
        processes.push_back(process);
    }
    return processes;
}

void TarqDaemon::onAllowedOpen(const AllowedOpen& open) {
    if (!nodePaths_.contains(open.device)) {
        return;
    }
    std::erase_if(recentOpeners_, [&](const auto& recent) { return recent.first == open.process; });
    if (recentOpeners_.size() >= kRecentOpeners) {
        recentOpeners_.pop_front();
    }
    recentOpeners_.emplace_back(open.process, std::chrono::steady_clock::now());
    OwnedFd pidfd(openPidfd(open.process));
    const OwnedFd folder = pidfd.valid() ? openProcessDir(open.process, pidfd.get()) : OwnedFd();
    const std::optional<ProcessStat> stat =
        folder.valid() ? readStat(folder.get(), "stat") : std::nullopt;
    if (!stat) {
        // Opened and ended before tarqd heard of it: a use all the same, of an instant.
        HistoryEvent use;
        use.timeMs = nowMs();
        use.endMs = use.timeMs;
        use.kind = HistoryKind::Use;
        use.process = open.process;
        use.user = open.user;
        use.camera = cameraOf(open.device);
        recordHistory(use);
        return;
    }
    if (uses_.has(open.process, stat->start, open.device)) {
        return;
    }
    CameraUse use;
    use.process = open.process;
    use.start = stat->start;
    use.user = open.user;
    use.device = open.device;
    // The program it opened with; a process that executed another since is named as it is now.
    use.program = nameOf(open.process, open.image);
    if (use.program.empty()) {
        use.program = queryProgramNameAt(folder.get());
    }
    use.camera = cameraOf(open.device);
    use.beganMs = nowMs();
    // It may have closed already: a look at it, started from now on, tells.
    use.since = looks_->request(false, {open.process});
    use.pidfd = std::move(pidfd);
    uses_.begin(std::move(use));
}

void TarqDaemon::onUseBegan(CameraUse& use) {
    HistoryEvent event;
    event.timeMs = use.beganMs;
    event.kind = HistoryKind::Use;
    event.process = use.process;
    event.user = use.user;
    event.program = use.program;
    event.camera = use.camera;
    use.historyId = recordHistory(event);
    postUseChange(use.user);
}

void TarqDaemon::onUseEnded(const CameraUse& use, std::int64_t endMs) {
    if (history_ && use.historyId > 0) {
        history_->endUse(use.historyId, endMs);
        if (!historyCommitDue_) {
            historyCommitDue_ = std::chrono::steady_clock::now() + kHistoryCommitInterval;
        }
    }
    postUseChange(use.user);
}

void TarqDaemon::postUseChange(uid_t user) {
    ++useChanges_;
    ++useChangesOfUser_[user];
    server_.postUseEvent(user, useCountFor(0), useCountFor(user));
}

UseCount TarqDaemon::useCountFor(uid_t clientUser) const {
    if (clientUser == 0) {
        return {uses_.count(0), useChanges_};
    }
    const auto own = useChangesOfUser_.find(clientUser);
    return {uses_.count(clientUser), own == useChangesOfUser_.end() ? 0 : own->second};
}

std::optional<std::vector<std::byte>> TarqDaemon::answerActivity(uid_t clientUser,
                                                                 const FilterPacket& request) {
    if (request.command == CountUses) {
        const UseCount count = useCountFor(clientUser);
        return encodeAnswer({request.command, request.processId, request.index, count.uses,
                             count.changes, kStatusDone});
    }
    if (request.command == ReadUse) {
        const CameraUse* use = uses_.at(clientUser, request.index);
        return use ? std::optional(encodeUseAnswer(request, *use)) : std::nullopt;
    }
    if (request.command == ReadHistory && history_) {
        const std::optional<HistoryEvent> event = history_->newestBefore(
            historyCursor(request), clientUser == 0 ? std::nullopt : std::optional(clientUser));
        return event ? std::optional(encodeHistoryAnswer(request, *event)) : std::nullopt;
    }
    return std::nullopt;
}

std::int64_t TarqDaemon::recordHistory(const HistoryEvent& event) {
    if (!history_ || history_->failed()) {
        return 0;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - historySecond_ >= std::chrono::seconds(1)) {
        historySecond_ = now;
        historyEventsOfUser_.clear();
        for (const auto& [user, dropped] : historyEventsDropped_) {
            log("user " + std::to_string(user) + ": " + std::to_string(dropped) +
                " camera event(s) in a second past the history's pace were not kept");
        }
        historyEventsDropped_.clear();
    }
    if (event.user != 0 &&
        historyEventsOfUser_[event.user]++ >= kMaxHistoryEventsPerUserPerSecond) {
        ++historyEventsDropped_[event.user];
        return 0;
    }
    const std::int64_t id = history_->add(event);
    if (!historyCommitDue_) {
        historyCommitDue_ = now + kHistoryCommitInterval;
    }
    return id;
}

int TarqDaemon::pollTimeout() const {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> due = historyCommitDue_;
    for (const auto& other : {nodeWatchQuietUntil_, touches_.nextDue()}) {
        if (other && (!due || *other < *due)) {
            due = other;
        }
    }
    if (!due) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - now);
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

void TarqDaemon::commitHistoryWhenDue(bool now) {
    if (history_ && historyCommitDue_ &&
        (now || std::chrono::steady_clock::now() >= *historyCommitDue_)) {
        historyCommitDue_.reset();
        history_->commit(nowMs());
    }
    if (history_) {
        if (const auto problem = history_->takeProblem()) {
            log(*problem);
        }
    }
}
