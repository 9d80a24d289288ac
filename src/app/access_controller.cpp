#include "access_controller.h"

#include <algorithm>

#include "access_decision.h"
#include "diagnostic_log.h"
#include "driver_list.h"
#include "process_identity.h"
#include "program_path_matching.h"
#include "program_text.h"

CAccessController::CAccessController(ControllerView* view, ControllerSystem system)
    : view(view),
      lists(std::move(system.dataFolder)),
      deviceHandle(std::move(system.device)),
      packetBuffer(std::make_unique_for_overwrite<PacketBuffer>()),
      installer(std::move(system.services), std::move(system.deviceFilters)) {
    // A device that cannot be opened now is opened by the next operation that needs it.
    ensureDeviceOpen(*deviceHandle);
    driverWatch = std::make_unique<DriverWatch>(
        std::move(system.watchDevice), [this] { pollDriver(); },
        [this](DriverWatch::DriverState state) { onDriverState(state); });
}

CAccessController::~CAccessController() = default;

// ---- device ---------------------------------------------------------------------------

bool CAccessController::openDevice() {
    if (!ensureDeviceOpen(*deviceHandle)) {
        isProtected = false;
        return false;
    }
    return true;
}

ExchangeOutcome CAccessController::exchange(FilterCommand command, std::int32_t processId,
                                            std::uint32_t index) {
    const ExchangeOutcome outcome =
        exchangeWithDriver(*deviceHandle, *packetBuffer, command, processId, index);
    isProtected = outcome == ExchangeOutcome::Done;
    return outcome;
}

void CAccessController::sendVerdict(FilterCommand verdict, std::int32_t processId,
                                    const char* failureLine) {
    // A driver that cannot be reached is passed over in silence: the status area says so.
    if (const ExchangeOutcome outcome = exchange(verdict, processId, 0);
        outcome != ExchangeOutcome::Done && outcome != ExchangeOutcome::NoDevice) {
        logDiagnostic(DiagnosticStream::Output, failureLine);
    }
}

void CAccessController::allowProcess(std::int32_t processId) {
    sendVerdict(Allow, processId, "can not allow proc!");
}

void CAccessController::blockProcess(std::int32_t processId) {
    sendVerdict(Block, processId, "can not block  proc!");
}

void CAccessController::pauseProcess(std::int32_t processId) {
    sendVerdict(Pause, processId, "can not pause proc!");
}

// ---- the poll and the decision --------------------------------------------------------

void CAccessController::watchDriver() {
    driverWatch->start();
}

void CAccessController::onDriverState(DriverWatch::DriverState state) {
    // "protected" means what it always meant: the driver answered.
    isProtected = state == DriverWatch::DriverState::Answering;
    if (state == DriverWatch::DriverState::RefusesUs) {
        tellDriverRefusedUs();
    }
    refreshStatus();
}

void CAccessController::pollDriver() {
    if (pollRunning) {
        pollWanted = true;
        return;
    }
    pollRunning = true;
    do {
        pollWanted = false;
        pollEntries();
    } while (pollWanted);
    pollRunning = false;
}

void CAccessController::pollEntries() {
    if (!openDevice()) {
        return;
    }
    polling = true;
    const ListWalk walk = walkDriverList(
        *deviceHandle, *packetBuffer,
        [this](const ListedProcess& entry) { handleProcess(entry.processId, entry.programPath); });
    polling = false;
    writeRecordUpdates();
    if (walk.end == ListWalk::End::CountRefused && packetBuffer->packet.status == kStatusRefused) {
        tellDriverRefusedUs();
    }
    // Protected only by a driver that answered the whole poll; one that fell silent or
    // out of step leaves the rest of its list for the next poll.
    isProtected = walk.driverAnswered();
    if (!isProtected) {
        refreshStatus();
    }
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

void CAccessController::handleProcess(std::int32_t processId, const std::string& driverPath) {
    // The shut-off needs no path: the process is blocked before anyone looks for one.
    const QString path = shutOff ? QString() : programPathOf(processId, driverPath);
    // An empty path is on no list, and decideAccess looks no further for it.
    const AccessDecision decision = decideAccess({.identified = !path.isEmpty(),
                                                  .allowed = isInWhiteList(path),
                                                  .blocked = isInBlackList(path),
                                                  .announced = messageCountOf(path) != 0},
                                                 shutOff);
    if (decision.askUser) {
        askAbout(path, processId);
        return;
    }
    if (decision.noteProcess) {
        // The rows are written at the end of the poll, in one transaction; the last process
        // of the program that the poll saw counts.
        pendingUpdate(path).procid = processId;
    }
    if (decision.block) {
        blockProcess(processId);
    }
    if (decision.allow) {
        allowProcess(processId);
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

void CAccessController::askAbout(const QString& path, std::int32_t processId) {
    // No transaction may stay open while the user thinks: another camwarden would wait on
    // this prompt. The answer is on disk, or the user told that it is not, before its
    // verdict goes out; the verdict goes out either way, since the user decided.
    writeRecordUpdates();
    bool answered = false;
    const bool allowed = askUser(path, [&](bool accepted) {
        answered = true;
        return rememberDecision(path, accepted, processId);
    });
    if (!answered) {
        rememberDecision(path, false, processId);  // closed without a choice: refused
    }
    if (allowed) {
        allowProcess(processId);
    } else {
        blockProcess(processId);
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
    // Process ids are reused: a remembered verdict goes only to a process that still runs
    // the record's program, never to whatever now holds the number.
    const auto stillRuns = [](const ProcessRecord& record) {
        return record.procid > 0 && sameProgramPath(processImagePath(record.procid), record.path);
    };
    for (const auto& record : whiteListRecords()) {
        if (stillRuns(*record)) {
            allowProcess(record->procid);
        }
    }
    for (const auto& record : blackListRecords()) {
        if (stillRuns(*record)) {
            blockProcess(record->procid);
        }
    }
}

// ---- status area and the two buttons --------------------------------------------------

void CAccessController::refreshStatus() {
    if (view == nullptr) {
        return;
    }
    // Protected means the driver answers and guards a camera: a driver that guards none
    // keeps no camera shut. One that cannot count them (the Windows driver, an older tarqd)
    // is taken at its word, as it always was.
    const std::optional<GuardedCameras> guarded =
        isProtected ? guardedCameras() : std::optional<GuardedCameras>();
    const bool shielded = isProtected && (!guarded || guarded->cameras > 0);
    view->showStatus({.shielded = shielded,
                      .line = shielded  ? "You are protected"
                              : guarded ? "No webcam is guarded yet."
                                        : "Webcam is currently NOT protected.",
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
    installDriverService();
}

void CAccessController::shutAll() {
    if (!openDevice()) {
        // The state stays as it is; the status line learns that the driver is gone.
        refreshStatus();
        return;
    }
    shutOff = !shutOff;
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
    // it, and the program, on no list now, is asked about again. The loaded record holds the
    // id it was loaded with; a poll since may have written a newer one.
    std::vector<std::int32_t> candidates;
    for (const auto& record : whiteListRecords()) {
        if (sameProgramPath(record->path, path)) {
            candidates.push_back(record->procid);
        }
    }
    candidates.push_back(lists.writtenProcId(path).value_or(0));
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    const bool deleted = deleteWhiteListRecord(path);
    for (const std::int32_t process : candidates) {
        if (deleted && process > 0 && sameProgramPath(processImagePath(process), path)) {
            pauseProcess(process);
        }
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
    if (installDriverService(&failure) && registerVideoFilter(&failure)) {
        // A state that cannot be written only means the next start installs again, which
        // finds everything in place.
        lists.markInstalled();
        installStatus = 1;
        // The driver follows the lists as they are written: what it guards now is the truth,
        // and no restart is needed.
        const std::optional<GuardedCameras> guarded = guardedCameras();
        const QString later = "USB webcams plugged in later are guarded as they appear.";
        tell("Kernel Components succesfully installed.",
             !guarded                ? "The driver did not say which webcams it guards. " + later
             : guarded->cameras == 0 ? "No webcam is guarded yet. " + later
             : guarded->cameras == 1
                 ? "1 webcam is guarded now. " + later
                 : QString("%1 webcams are guarded now. ").arg(guarded->cameras) + later);
        refreshStatus();
        return;
    }
    // The advice about admin rights only where rights are what is missing; the real reason
    // in every case.
    const QString reason = QString::fromStdString(failure.reason);
    tell("Installation Failed", failure.needsAdminRights
                                    ? "Please re-run the program with admin rights!\n\n" + reason
                                    : reason);
}

std::optional<CAccessController::GuardedCameras> CAccessController::guardedCameras() {
    // Its own exchange, apart from isProtected: a driver that cannot count is still there.
    if (!ensureDeviceOpen(*deviceHandle) ||
        !exchangePacket(*deviceHandle, *packetBuffer, CountGuardedDevices, 0, 0)) {
        return std::nullopt;
    }
    return GuardedCameras{packetBuffer->packet.result, packetBuffer->packet.requestCount};
}
