#include "access_controller.h"

#include "access_decision.h"
#include "diagnostic_log.h"
#include "driver_list.h"
#include "installation_texts.h"
#include "process_identity.h"
#include "program_path_matching.h"
#include "program_text.h"

CAccessController::CAccessController(ControllerView* view, ControllerSystem system)
    : view(view),
      ownUser(system.ownUser),
      lists(std::move(system.dataFolder)),
      deviceHandle(std::move(system.device)),
      packetBuffer(std::make_unique_for_overwrite<PacketBuffer>()),
      installer(std::move(system.services), std::move(system.deviceFilters)) {
    // A device that cannot be opened now is opened by the next operation that needs it.
    ensureDeviceOpen(*deviceHandle);
    driverWatch = std::make_unique<DriverWatch>(
        std::move(system.watchDevice), [this] { pollDriver(); },
        [this](DriverWatch::DriverState state) { onDriverState(state); },
        [this] { refreshStatus(); }, std::move(system.eventDevice),
        [this] { activity->readUses(); });
    activity = std::make_unique<CameraActivity>(driverWatch->askingDevice(), view, ownUser);
    mediaClients = std::make_unique<MediaCameraClients>(
        std::move(system.mediaServer),
        MediaCameraClients::Handlers{
            .decide =
                [this](const MediaCameraRequest& request) { return decideMediaClient(request); },
            .stateChanged = [this](const MediaServerState&) { onMediaServerState(); },
            .busy = [this] { return pollRunning; },
            .decided =
                [this] {
                    if (pollWanted) {
                        pollDriver();
                    }
                }});
}

CAccessController::~CAccessController() {
    // Without camwarden nothing decides the media server's clients: the server and its session
    // manager open no camera from now on, until camwarden runs again.
    mediaClients.reset();
    if (!mediaServerAllowed.empty() && !shutOff) {
        sendMediaServerVerdicts(false);
    }
}

// ---- device ---------------------------------------------------------------------------

bool CAccessController::openDevice() {
    if (!ensureDeviceOpen(*deviceHandle)) {
        isProtected = false;
        return false;
    }
    return true;
}

ExchangeOutcome CAccessController::exchange(FilterCommand command, std::int32_t processId,
                                            std::uint32_t index, std::uint32_t requestResult) {
    const ExchangeOutcome outcome =
        exchangeWithDriver(*deviceHandle, *packetBuffer, command, processId, index, requestResult);
    isProtected = outcome == ExchangeOutcome::Done;
    return outcome;
}

void CAccessController::sendVerdict(FilterCommand verdict, const ListedProcess& entry,
                                    std::uint32_t source, const char* failureLine) {
    const ExchangeOutcome outcome = exchange(verdict, entry.processId, entry.index, source);
    // A driver that cannot be reached is passed over in silence: the status area says so.
    if (outcome == ExchangeOutcome::Done || outcome == ExchangeOutcome::NoDevice) {
        return;
    }
    logDiagnostic(DiagnosticStream::Output, failureLine);
    if (outcome != ExchangeOutcome::Refused) {
        return;
    }
    if (packetBuffer->packet.status == kStatusRefused) {
        // The entry is not what it was when read: the process ended, executed another
        // program, or the list changed under it. Only a new read can tell what is there.
        verdictRefused = true;
    } else if (packetBuffer->packet.status == kStatusNotInForce && !notInForce) {
        const QString path = programPathOf(entry.processId, entry.programPath);
        notInForce = path.isEmpty() ? QString("process %1").arg(entry.processId) : path;
    }
}

void CAccessController::tellVerdictNotInForce() {
    // Once for all the verdicts of a poll: the guard that failed one will fail the others.
    if (!notInForce) {
        return;
    }
    const QString path = *notInForce;
    notInForce.reset();
    if (view == nullptr) {
        return;
    }
    view->showMessage(
        {.icon = ControllerView::Message::Icon::Warning,
         .title = "Camera guard",
         .text = QString("The camera guard could not put the decision for %1 in force.").arg(path),
         .informativeText = {}});
}

void CAccessController::allowProcess(const ListedProcess& entry, std::uint32_t source) {
    sendVerdict(Allow, entry, source, "can not allow proc!");
}

void CAccessController::blockProcess(const ListedProcess& entry, std::uint32_t source) {
    sendVerdict(Block, entry, source, "can not block  proc!");
}

void CAccessController::pauseProcess(const ListedProcess& entry, std::uint32_t source) {
    sendVerdict(Pause, entry, source, "can not pause proc!");
}

void CAccessController::sendVerdictsByList(
    const std::function<void(const ListedProcess&)>& decide) {
    if (!openDevice()) {
        return;
    }
    // A verdict goes only to an entry read just now. One more read after a refusal, and no
    // more: a driver that refuses every verdict must not hold camwarden in a loop.
    for (int read = 0; read < 2; ++read) {
        verdictRefused = false;
        const ListWalk walk = walkDriverList(*deviceHandle, *packetBuffer, decide);
        isProtected = walk.driverAnswered();
        noteWalk(walk);
        if (!verdictRefused || !isProtected) {
            break;
        }
    }
    verdictRefused = false;
    tellVerdictNotInForce();
}

// ---- the poll and the decision --------------------------------------------------------

void CAccessController::watchDriver() {
    driverWatch->start();
    mediaClients->start();
}

void CAccessController::onDriverState(DriverWatch::DriverState state) {
    // "protected" means what it always meant: the driver answered.
    isProtected = state == DriverWatch::DriverState::Answering;
    if (state == DriverWatch::DriverState::RefusesUs) {
        tellDriverRefusedUs();
    }
    refreshStatus();
    // A driver that came back may offer other activity than the one that went.
    if (isProtected) {
        activity->readUses();
    } else {
        activity->driverGone();
    }
}

void CAccessController::pollDriver() {
    // A poll asked for while a media server client is being decided (its prompt open) runs
    // after that, so that one question at a time is put to the user.
    if (pollRunning || mediaClients->deciding()) {
        pollWanted = true;
        return;
    }
    pollRunning = true;
    bool rereading = false;
    do {
        pollWanted = false;
        verdictRefused = false;
        pollEntries();
        // A verdict refused for its entry: the list changed since it was read, and is read
        // once more to decide what is there now. A refusal in that read waits for the next
        // poll, so that a driver refusing every verdict cannot hold camwarden in a loop.
        rereading = verdictRefused && !rereading;
        pollWanted = pollWanted || rereading;
    } while (pollWanted);
    verdictRefused = false;
    pollRunning = false;
    tellVerdictNotInForce();
    // The requests and verdicts of the poll are in the history now.
    activity->historyChanged();
    mediaClients->decideWaiting();
}

void CAccessController::pollEntries() {
    if (!openDevice()) {
        return;
    }
    polling = true;
    const ListWalk walk = walkDriverList(
        *deviceHandle, *packetBuffer, [this](const ListedProcess& entry) { handleProcess(entry); });
    polling = false;
    writeRecordUpdates();
    if (walk.end == ListWalk::End::CountRefused && packetBuffer->packet.status == kStatusRefused) {
        tellDriverRefusedUs();
    }
    // Protected only by a driver that answered the whole poll; one that fell silent or
    // out of step leaves the rest of its list for the next poll.
    isProtected = walk.driverAnswered();
    if (noteWalk(walk) || !isProtected) {
        refreshStatus();
    }
}

bool CAccessController::noteWalk(const ListWalk& walk) {
    const bool failed = walk.end == ListWalk::End::Failed;
    const bool changed = failed != walkFailed;
    walkFailed = failed;
    return changed;
}

void CAccessController::tellDriverRefusedUs() {
    // The driver serves only the users its administrator chose; without this the user
    // would only see "not protected" and never learn why.
    if (driverRefusalTold || view == nullptr) {
        return;
    }
    driverRefusalTold = true;
    view->showTrayMessage(
        "Camera guard refused",
        "This user is not allowed to manage the camera guard. An administrator can add you "
        "to the group camwarden (\"sudo adduser $USER camwarden\"); log in again afterwards.");
}

std::optional<CAccessController::ProcessRun> CAccessController::sandboxOfAnotherUser(
    const ListedProcess& entry, const QString& path) const {
    // Only root decides for other users' processes; a user's own sandbox names are the
    // user's own business.
    if (ownUser != 0u || !path.startsWith("flatpak:")) {
        return std::nullopt;
    }
    const std::optional<ProcessOwner> owner = queryProcessOwner(entry.processId);
    if (owner && owner->realUser == 0u) {
        return std::nullopt;
    }
    // An owner that cannot be read vouches for nothing either.
    return ProcessRun{entry.processId, owner ? owner->startTime : 0};
}

void CAccessController::handleProcess(const ListedProcess& entry) {
    // The shut-off needs no path: the process is blocked before anyone looks for one.
    const QString path = shutOff ? QString() : programPathOf(entry.processId, entry.programPath);
    if (!path.isEmpty() && isGuardedMediaServer(entry, path) && !isInBlackList(path)) {
        mediaServerAllowed.insert(entry.processId);
        allowProcess(entry, kVerdictSourceUnsaid);
        return;
    }
    const std::optional<ProcessRun> run =
        path.isEmpty() ? std::nullopt : sandboxOfAnotherUser(entry, path);
    std::optional<bool> answered;
    if (run) {
        if (const auto found = runAnswers.find(*run); found != runAnswers.end()) {
            answered = found->second;
        }
    }
    // An empty path is on no list, and decideAccess looks no further for it.
    const AccessDecision decision = decideAccess({.identified = !path.isEmpty(),
                                                  .allowed = !run && isInWhiteList(path),
                                                  .blocked = !run && isInBlackList(path),
                                                  .announced = messageCountOf(path) != 0,
                                                  .listsApply = !run,
                                                  .answeredAllowed = answered},
                                                 shutOff);
    if (decision.askUser) {
        askAbout(path, entry, decision.keepAnswer ? std::nullopt : run);
        return;
    }
    if (decision.noteProcess) {
        // The rows are written at the end of the poll, in one transaction; the last process
        // of the program that the poll saw counts.
        pendingUpdate(path).procid = entry.processId;
    }
    // The shut-off decides by neither; a sandbox decided by itself, by this run's answer.
    const std::uint32_t source = shutOff ? kVerdictSourceUnsaid
                                 : run   ? kVerdictSourcePrompt
                                         : kVerdictSourceList;
    if (decision.block) {
        blockProcess(entry, source);
    }
    if (decision.allow) {
        allowProcess(entry, source);
    }
    if (decision.announce) {
        if (view != nullptr) {
            view->showTrayMessage("Web Cam Activity!", path + " is using the web cam");
        }
        // Announced once: the records take the value the row is given, so the next process
        // of the program, or the next poll, does not announce it again.
        lists.markAnnounced(path);
        pendingUpdate(path).announced = true;
    }
    if (decision.noteProcess && !polling) {
        writeRecordUpdates();
    }
}

void CAccessController::askAbout(const QString& path, const ListedProcess& entry,
                                 std::optional<ProcessRun> onlyThisRun) {
    // No transaction may stay open while the user thinks: another camwarden would wait on
    // this prompt. The answer is on disk, or the user told that it is not, before its
    // verdict goes out; the verdict goes out either way, since the user decided.
    writeRecordUpdates();
    const auto remember = [&](bool accepted) {
        if (onlyThisRun) {
            runAnswers[*onlyThisRun] = accepted;
            return true;
        }
        return rememberDecision(path, accepted, entry.processId);
    };
    bool answered = false;
    const bool allowed = askUser(path, [&](bool accepted) {
        answered = true;
        return remember(accepted);
    });
    if (!answered) {
        remember(false);  // closed without a choice: refused
    }
    // Should the entry have changed meanwhile, the driver refuses this and the list is
    // read again.
    if (allowed) {
        allowProcess(entry, kVerdictSourcePrompt);
    } else {
        blockProcess(entry, kVerdictSourcePrompt);
    }
}

bool CAccessController::askUser(const QString& path,
                                const std::function<bool(bool accepted)>& remember) {
    // Without a view nobody can answer: the program is refused, as by a closed prompt.
    return view != nullptr && view->askUser(path, remember);
}

ProgramLists::RecordUpdate& CAccessController::pendingUpdate(const QString& path) {
    const QString key = programPathKey(path);
    const auto found = pendingIndex.constFind(key);
    if (found != pendingIndex.constEnd()) {
        return pendingUpdates[*found];
    }
    pendingIndex.insert(key, pendingUpdates.size());
    return pendingUpdates.emplace_back(ProgramLists::RecordUpdate{path, 0, false});
}

void CAccessController::writeRecordUpdates() {
    if (pendingUpdates.empty()) {
        return;
    }
    std::vector<ProgramLists::RecordUpdate> updates;
    updates.swap(pendingUpdates);
    pendingIndex.clear();
    // A process id this run wrote since the lists were loaded needs no statement.
    std::erase_if(updates, [this](const ProgramLists::RecordUpdate& update) {
        return lists.writtenProcId(update.path) == update.procid && !update.announced;
    });
    if (updates.empty()) {
        return;
    }
    if (!lists.writeUpdates(updates)) {
        reportFailedUpdate();
        return;
    }
    updateFailureTold = false;
}

void CAccessController::resendListVerdicts() {
    // Every process was blocked by the shut-off, and the lists must not undo that.
    if (shutOff) {
        return;
    }
    // Process ids are reused and processes execute other programs: a verdict goes only to
    // an entry just read, by its position, which the driver checks against the process.
    sendVerdictsByList([this](const ListedProcess& entry) {
        const QString path = programPathOf(entry.processId, entry.programPath);
        if (path.isEmpty() || sandboxOfAnotherUser(entry, path)) {
            return;
        }
        if (isInBlackList(path)) {
            blockProcess(entry, kVerdictSourceList);
        }
        if (isInWhiteList(path)) {
            allowProcess(entry, kVerdictSourceList);
        }
    });
}

// ---- the media server ----------------------------------------------------------------

MediaVerdict CAccessController::decideMediaClient(const MediaCameraRequest& request) {
    const QString path = programText(request.programName);
    const AccessDecision decision = decideAccess({.identified = !path.isEmpty(),
                                                  .allowed = isInWhiteList(path),
                                                  .blocked = isInBlackList(path),
                                                  .announced = messageCountOf(path) != 0},
                                                 shutOff);
    if (decision.askUser) {
        // As for a direct request: no transaction stays open while the user thinks, and a
        // prompt closed without a choice refuses the program.
        writeRecordUpdates();
        bool answered = false;
        const bool allowed =
            view != nullptr && view->askUserAboutMediaClient(path, [&](bool accepted) {
                answered = true;
                return rememberDecision(path, accepted, request.processId);
            });
        if (!answered) {
            rememberDecision(path, false, request.processId);
        }
        return allowed ? MediaVerdict::allow : MediaVerdict::block;
    }
    if (decision.noteProcess) {
        pendingUpdate(path).procid = request.processId;
    }
    if (decision.announce) {
        if (view != nullptr) {
            view->showTrayMessage("Web Cam Activity!", path + " is using the web cam");
        }
        lists.markAnnounced(path);
        pendingUpdate(path).announced = true;
    }
    writeRecordUpdates();
    // A program on both lists is blocked, as its direct opens are.
    return decision.allow && !decision.block ? MediaVerdict::allow : MediaVerdict::block;
}

bool CAccessController::isGuardedMediaServer(const ListedProcess& entry,
                                             const QString& path) const {
    // Once the guard is gone (camwarden ends), nothing is vouched for.
    if (mediaClients == nullptr || shutOff) {
        return false;
    }
    const MediaServerState& server = mediaClients->state();
    if (!server.guarding) {
        return false;
    }
    // The process id and the program the guard found: an id reused by another program is no
    // media server.
    return (entry.processId == server.serverProcess &&
            sameProgramPath(path, programText(server.serverProgram))) ||
           (server.sessionManagerProcess != 0 && entry.processId == server.sessionManagerProcess &&
            sameProgramPath(path, programText(server.sessionManagerProgram)));
}

void CAccessController::onMediaServerState() {
    if (!shutOff) {
        sendMediaServerVerdicts(true);
    }
    refreshStatus();
}

void CAccessController::sendMediaServerVerdicts(bool tell) {
    // The processes the guard vouches for now are allowed; those it vouched for before and no
    // longer are paused, so that their next open is refused and decided anew.
    std::set<std::int32_t> stillAllowed;
    const auto decide = [&](const ListedProcess& entry) {
        const QString path = programPathOf(entry.processId, entry.programPath);
        if (!path.isEmpty() && isGuardedMediaServer(entry, path) && !isInBlackList(path)) {
            stillAllowed.insert(entry.processId);
            allowProcess(entry, kVerdictSourceUnsaid);
        } else if (mediaServerAllowed.contains(entry.processId) &&
                   (path.isEmpty() || !isInWhiteList(path))) {
            pauseProcess(entry, kVerdictSourceUnsaid);
        }
    };
    if (tell) {
        sendVerdictsByList(decide);
    } else if (ensureDeviceOpen(*deviceHandle)) {
        walkDriverList(*deviceHandle, *packetBuffer, decide);
    }
    mediaServerAllowed = std::move(stillAllowed);
}

void CAccessController::watchHistory(bool shown) {
    activity->setHistoryShown(shown);
}

// ---- status area and the two buttons --------------------------------------------------

void CAccessController::refreshStatus() {
    if (view == nullptr) {
        return;
    }
    // Protected means the driver answers and guards a camera: a driver that guards none
    // keeps no camera shut. One that cannot count them (the Windows driver, an older tarqd)
    // is taken at its word, as it always was.
    bool countFailed = false;
    const std::optional<GuardedCameras> guarded =
        isProtected ? guardedCameras(&countFailed) : std::optional<GuardedCameras>();
    // A driver whose list could not be read, or that could not say what it guards, is not
    // taken to guard; one that does not know the question is taken at its word.
    const bool shielded =
        isProtected && !walkFailed && !countFailed && (!guarded || guarded->cameras > 0);
    // Why not, in a few words, for the tray's tooltip.
    QString reason = walkFailed     ? "the driver's list could not be read"
                     : !isProtected ? "the driver does not answer"
                     : countFailed  ? "the driver did not say which webcams it guards"
                                    : QString();
    if (shielded || (guarded && guarded->cameras == 0 && !walkFailed)) {
        reason.clear();
    }
    QString note = reason.isEmpty() || serviceNote.isEmpty() ? reason + serviceNote
                                                             : reason + "; " + serviceNote;
    // This server links a client to a camera before anyone can stop it: its guard cuts each
    // link as it appears, and only wins that race in practice.
    if (const MediaServerState& server = mediaClients->state();
        server.guarding && server.bestEffort) {
        const QString mediaNote = QString(
                                      "PipeWire %1: its camera clients are guarded on a "
                                      "best-effort basis")
                                      .arg(QString::fromStdString(server.serverVersion));
        note = note.isEmpty() ? mediaNote : note + "; " + mediaNote;
    }
    view->showStatus({.shielded = shielded,
                      .line = shielded                 ? "You are protected"
                              : guarded && !walkFailed ? "No webcam is guarded yet."
                                                       : "Webcam is currently NOT protected.",
                      .trayNote = note,
                      .shutOff = shutOff,
                      .shutOffHint = shutOff ? "All web cams are shut down."
                                             : "Click to icon to disable all webcam activity"});
}

void CAccessController::debug() {
    if (openDevice()) {
        pollDriver();
    }
    refreshStatus();
    checkInstallation();
    ServiceFailure failure;
    if (installDriverService(&failure)) {
        if (!serviceNote.isEmpty()) {
            serviceNote.clear();
            refreshStatus();
        }
        return;
    }
    // A step not tried, since it would ask for a password again, is told: the user would
    // otherwise never learn why the guard is down.
    if (!failure.administratorCommand.empty()) {
        noteServiceFailure(failure);
        if (view != nullptr) {
            view->showMessage({.icon = ControllerView::Message::Icon::Warning,
                               .title = {},
                               .text = "The camera guard's service is not running.",
                               .informativeText = QString::fromStdString(failure.reason)});
        }
        refreshStatus();
    }
}

void CAccessController::noteServiceFailure(const ServiceFailure& failure) {
    serviceNote = failure.administratorCommand.empty()
                      ? QString()
                      : "the service is not running; an administrator runs " +
                            QString::fromStdString(failure.administratorCommand);
}

void CAccessController::shutAll() {
    if (!openDevice()) {
        // The state stays as it is; the status line learns that the driver is gone.
        refreshStatus();
        return;
    }
    shutOff = !shutOff;
    mediaClients->setShutOff(shutOff);
    pollDriver();
    refreshStatus();
}

// ---- the lists ------------------------------------------------------------------------

bool CAccessController::updateProcId(const QString& path, int processId) {
    // A value this run wrote already needs no statement, and is no write that succeeded.
    if (lists.writtenProcId(path) == processId) {
        return true;
    }
    if (!lists.updateProcId(path, processId)) {
        return false;
    }
    updateFailureTold = false;
    return true;
}

bool CAccessController::updateMessageCount(const QString& path, int count) {
    if (!lists.updateMessageCount(path, count)) {
        return false;
    }
    updateFailureTold = false;
    return true;
}

bool CAccessController::loadLists() {
    const bool loaded = lists.loadLists();
    if (view != nullptr) {
        view->showLists(whiteListRecords(), blackListRecords());
    }
    return loaded;
}

void CAccessController::addAndReload(bool inserted) {
    if (inserted) {
        loadLists();
    }
}

void CAccessController::removeAndReload(bool deleted) {
    if (!deleted) {
        reportStoreFailure("The program could not be removed from its list.");
        return;
    }
    loadLists();
    // The row that moved into the removed one's place was never chosen: a second click
    // must not remove it too.
    if (view != nullptr) {
        view->clearListSelection();
    }
    resendListVerdicts();
}

void CAccessController::addToWhiteList(const QString& path, int irpcount, int procid) {
    addAndReload(insertWhiteListRecord(path, irpcount, procid));
}

void CAccessController::addToBlackList(const QString& path, int irpcount, int procid) {
    addAndReload(insertBlackListRecord(path, irpcount, procid));
}

void CAccessController::removeFromWhiteList(const QString& path) {
    // An allowed process keeps its Allow in the driver for as long as it runs: the user who
    // removes the program takes the camera back. Pause refuses its next open without ending
    // it, and the program, on no list now, is asked about again. Every listed process of the
    // program is paused, not only the ones the records remember. The shut-off has blocked
    // them all already, and a pause would only soften that.
    const bool deleted = deleteWhiteListRecord(path);
    if (deleted && !shutOff) {
        sendVerdictsByList([&](const ListedProcess& entry) {
            const QString entryPath = programPathOf(entry.processId, entry.programPath);
            // Another user's sandbox was decided by itself, never by the list.
            if (!entryPath.isEmpty() && sameProgramPath(entryPath, path) &&
                !sandboxOfAnotherUser(entry, entryPath)) {
                pauseProcess(entry, kVerdictSourceList);
            }
        });
    }
    removeAndReload(deleted);
}

void CAccessController::removeFromBlackList(const QString& path) {
    removeAndReload(deleteBlackListRecord(path));
}

void CAccessController::openStore() {
    // A database that cannot be created cannot be read either, which is told below.
    createDatabase();
    if (!loadLists()) {
        // Once, at start-up: the lists stay empty and every decision would be asked anew.
        reportStoreFailure("The lists of allowed and blocked programs could not be read.");
    }
}

bool CAccessController::rememberDecision(const QString& path, bool allowed,
                                         std::int32_t processId) {
    const bool stored = allowed ? insertWhiteListRecord(path, 0, processId)
                                : insertBlackListRecord(path, 0, processId);
    addAndReload(stored);
    if (!stored) {
        reportStoreFailure(QString("The decision for %1 could not be saved.").arg(path));
    }
    return stored;
}

namespace {

constexpr const char* kUpdatesNotSaved =
    "The last processes of the listed programs could not be saved.";

void logStoreFailure(const QString& what, const std::string& file, const std::string& reason) {
    logDiagnostic(DiagnosticStream::Error, programBytes(what) + " " + file + ": " + reason);
}

}  // namespace

void CAccessController::reportFailedUpdate() {
    if (updateFailureTold) {
        logStoreFailure(kUpdatesNotSaved, lists.databaseFile(), storeError());
        return;
    }
    updateFailureTold = true;
    reportStoreFailure(kUpdatesNotSaved);
}

void CAccessController::reportStoreFailure(const QString& what) {
    const std::string file = lists.databaseFile();
    logStoreFailure(what, file, storeError());
    if (view == nullptr) {
        return;
    }
    view->showMessage({.icon = ControllerView::Message::Icon::Critical,
                       .title = "Database error",
                       .text = what,
                       .informativeText = QString("%1\nDatabase: %2")
                                              .arg(QString::fromStdString(storeError()),
                                                   file.empty() ? QString("none (no data folder)")
                                                                : QString::fromStdString(file))});
}

// ---- first-run installation -----------------------------------------------------------

void CAccessController::checkInstallation() {
    installStatus = lists.readInstallStatus();
    if (installStatus != 0) {
        return;  // installed, or a value this program does not act on
    }
    const auto tell = [this](const QString& text, const QString& detail) {
        if (view != nullptr) {
            ControllerView::Message message;
            message.text = text;
            message.informativeText = detail;
            view->showMessage(message);
        }
    };
    if (!createDatabase()) {
        tell("Installation Error.", "Application Database can not be created!");
        if (view != nullptr) {
            view->endProgram(-1);
        }
        return;
    }
    ServiceFailure failure;
    bool startTypeChanged = false;
    if (installer.installDriverService(ServiceSteps::install, &failure, &startTypeChanged) &&
        registerVideoFilter(&failure)) {
        // A state that cannot be written only means the next start installs again, which
        // finds everything in place.
        lists.markInstalled();
        installStatus = 1;
        serviceNote.clear();
        const std::optional<GuardedCameras> guarded = guardedCameras();
        tell("Kernel Components succesfully installed.",
             QString::fromStdString(installedText(
                 guarded ? std::optional<std::uint32_t>(guarded->cameras) : std::nullopt,
                 startTypeChanged, tarqService().name)));
        refreshStatus();
        return;
    }
    noteServiceFailure(failure);
    // The advice about admin rights only where rights are what is missing; the real reason
    // in every case.
    const QString reason = QString::fromStdString(failure.reason);
    tell("Installation Failed", failure.needsAdminRights
                                    ? "Please re-run the program with admin rights!\n\n" + reason
                                    : reason);
}

std::optional<CAccessController::GuardedCameras> CAccessController::guardedCameras(
    bool* countFailed) {
    // Its own exchange, apart from isProtected: a driver that cannot count is still there.
    if (!ensureDeviceOpen(*deviceHandle)) {
        if (countFailed != nullptr) {
            *countFailed = true;
        }
        return std::nullopt;
    }
    if (const ExchangeOutcome outcome =
            exchangeWithDriver(*deviceHandle, *packetBuffer, CountGuardedDevices, 0, 0);
        outcome != ExchangeOutcome::Done) {
        if (countFailed != nullptr) {
            *countFailed = outcome != ExchangeOutcome::Refused ||
                           packetBuffer->packet.status != kStatusRefused;
        }
        return std::nullopt;
    }
    return GuardedCameras{packetBuffer->packet.result, packetBuffer->packet.requestCount};
}
