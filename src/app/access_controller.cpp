#include "access_controller.h"

#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTableWidget>
#include <algorithm>
#include <cstdio>
#include <iostream>

#include "database_location.h"
#include "driver_list.h"
#include "filter_exchange.h"
#include "frm_settings.h"
#include "inject_filter.h"
#include "main_window_layout.h"
#include "pelk.h"
#include "process_exit.h"
#include "process_identity.h"
#include "program_path_matching.h"
#include "program_text.h"
#include "stored_text.h"

CAccessController::CAccessController(CPelk* window, ControllerSystem system)
    : database(nullptr),
      window(nullptr),
      promptDialog(std::make_unique<CFrmSettings>()),
      deviceHandle(std::move(system.device)),
      // Nothing counts as installed until the database says so.
      installStatus(0),
      isProtected(false),
      shutOff(false),
      packetBuffer(std::make_unique_for_overwrite<PacketBuffer>()),
      dataFolder(std::move(system.dataFolder)),
      services(std::move(system.services)),
      deviceFilters(std::move(system.deviceFilters)),
      whiteListTableIndex(programPathsIgnoreCase()),
      blackListTableIndex(programPathsIgnoreCase()) {
    ensureDeviceOpen(*deviceHandle);
    this->window = window;
    driverWatch = std::make_unique<DriverWatch>(
        std::move(system.watchDevice), [this] { pollDriver(); },
        [this](DriverWatch::DriverState state) { onDriverState(state); });
}

CAccessController::~CAccessController() {
    driverWatch.reset();
    // Members go in reverse order: the block list before the allow list.
    if (database != nullptr) {
        sqlite3_close(database);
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
                                            std::uint32_t index) {
    const ExchangeOutcome outcome =
        exchangeWithDriver(*deviceHandle, *packetBuffer, command, processId, index);
    isProtected = outcome == ExchangeOutcome::Done;
    return outcome;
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
    if (driverRefusalTold || window == nullptr) {
        return;
    }
    driverRefusalTold = true;
    window->showTrayMessage(
        "Camera guard refused",
        "This user is not allowed to manage the camera guard. An administrator can add you "
        "to the group camwarden (\"sudo adduser $USER camwarden\"); log in again afterwards.");
}

void CAccessController::handleProcess(std::int32_t processId, const std::string& driverPath) {
    // The shut-off comes first: "all web cams are shut down" must hold for processes
    // whose program cannot be identified too.
    if (shutOff) {
        blockProcess(processId);
        return;
    }
    const QString path = programPathOf(processId, driverPath);
    if (path.isEmpty()) {
        // Nobody can tell which program this is, so nobody can decide for it: it gets no
        // verdict and the driver keeps refusing it. Allowing it would hand the camera to
        // any program this user cannot look into.
        return;
    }
    const bool blacklisted = isInBlackList(path);
    const bool whitelisted = isInWhiteList(path);
    if (!blacklisted && !whitelisted) {
        // No transaction may stay open while the user thinks: another camwarden would wait
        // on this prompt. The answer is on disk, or the user told that it is not, before its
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
        return;
    }
    // The rows are written at the end of the poll, in one transaction.
    PendingUpdate& update = pendingUpdate(path);
    update.procid = processId;  // the last process of the program that the poll saw
    if (blacklisted) {
        blockProcess(processId);
    }
    if (whitelisted) {
        allowProcess(processId);
        if (messageCountOf(path) == 0) {
            window->showTrayMessage("Web Cam Activity!", path + " is using the web cam");
            // Announced once: the records take the value the row is given, so the next
            // process of the program, or the next poll, does not announce it again.
            markAnnounced(path);
            update.announced = true;
        }
    }
    if (!polling) {
        writeRecordUpdates();
    }
}

CAccessController::PendingUpdate& CAccessController::pendingUpdate(const QString& path) {
    const QString key = pathKey(path);
    const auto found = pendingIndex.constFind(key);
    if (found != pendingIndex.constEnd()) {
        return pendingUpdates[*found];
    }
    pendingIndex.insert(key, pendingUpdates.size());
    return pendingUpdates.emplace_back(PendingUpdate{path, 0, false});
}

void CAccessController::markAnnounced(const QString& path) {
    const QString key = pathKey(path);
    for (RecordList* list : {&whiteList, &blackList}) {
        for (auto& record : *list) {
            if (pathKey(record->path) == key) {
                record->messagecount = 1;
            }
        }
    }
}

void CAccessController::writeRecordUpdates() {
    if (pendingUpdates.empty()) {
        return;
    }
    std::vector<PendingUpdate> updates;
    updates.swap(pendingUpdates);
    pendingIndex.clear();
    // A process id this run wrote since the lists were loaded needs no statement.
    std::erase_if(updates, [this](const PendingUpdate& update) {
        const auto written = writtenProcIds.constFind(pathKey(update.path));
        return written != writtenProcIds.constEnd() && *written == update.procid &&
               !update.announced;
    });
    if (updates.empty()) {
        return;
    }
    bool written = runSql("BEGIN IMMEDIATE;", RowTarget::None);
    for (const PendingUpdate& update : updates) {
        written = written && updateColumn("procid", update.path, update.procid) &&
                  (!update.announced || updateColumn("messagecount", update.path, 1));
    }
    written = written && runSql("COMMIT;", RowTarget::None);
    if (!written) {
        const std::string reason = lastStoreError;
        if (database != nullptr && sqlite3_get_autocommit(database) == 0) {
            runSql("ROLLBACK;", RowTarget::None);
        }
        lastStoreError = reason;
        reportFailedUpdate();
        return;
    }
    for (const PendingUpdate& update : updates) {
        writtenProcIds.insert(pathKey(update.path), update.procid);
    }
    updateFailureTold = false;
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

void printStoreFailure(const QString& what, const std::string& file, const std::string& reason) {
    std::fprintf(stderr, "%s %s: %s\n", programBytes(what).c_str(), file.c_str(), reason.c_str());
}

}  // namespace

void CAccessController::reportFailedUpdate() {
    if (updateFailureTold) {
        printStoreFailure(kUpdatesNotSaved, databasePath(dataFolder), lastStoreError);
        return;
    }
    updateFailureTold = true;
    reportStoreFailure(kUpdatesNotSaved);
}

void CAccessController::reportStoreFailure(const QString& what) {
    const std::string file = databasePath(dataFolder);
    printStoreFailure(what, file, lastStoreError);
    QMessageBox box;
    box.setIcon(QMessageBox::Critical);
    box.setWindowTitle("Database error");
    box.setText(what);
    box.setInformativeText(
        QString("%1\nDatabase: %2")
            .arg(QString::fromStdString(lastStoreError),
                 file.empty() ? QString("none (no data folder)") : QString::fromStdString(file)));
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

void CAccessController::allowProcess(std::int32_t processId) {
    // The exchange opens the device; one that cannot be opened is passed over in silence.
    if (const ExchangeOutcome outcome = exchange(Allow, processId, 0);
        outcome != ExchangeOutcome::Done && outcome != ExchangeOutcome::NoDevice) {
        std::printf("can not allow proc!\n");
    }
}

void CAccessController::blockProcess(std::int32_t processId) {
    if (const ExchangeOutcome outcome = exchange(Block, processId, 0);
        outcome != ExchangeOutcome::Done && outcome != ExchangeOutcome::NoDevice) {
        std::printf("can not block  proc!\n");
    }
}

void CAccessController::resendListVerdicts() {
    // Process ids are reused: a remembered verdict goes only to a process that still runs
    // the record's program, never to whatever now holds the number.
    const auto stillRuns = [this](const ProcessRecord& record) {
        return record.procid > 0 && samePath(processImagePath(record.procid), record.path);
    };
    for (const auto& record : whiteList) {
        if (stillRuns(*record)) {
            allowProcess(record->procid);
        }
    }
    for (const auto& record : blackList) {
        if (stillRuns(*record)) {
            blockProcess(record->procid);
        }
    }
}

bool CAccessController::askUser(const QString& path,
                                const std::function<bool(bool accepted)>& remember) {
    return promptDialog->showPrompt(path, remember) == 1;
}

bool CAccessController::samePath(const QString& a, const QString& b) const {
    return pathKey(a) == pathKey(b);
}

QString CAccessController::pathKey(const QString& path) const {
    return programPathsIgnoreCase() ? path.toUpper() : path;
}

bool CAccessController::isInWhiteList(const QString& path) const {
    return whiteListTableIndex.contains(window->findChild<QTableWidget*>("whitelist"), path);
}

bool CAccessController::isInBlackList(const QString& path) const {
    return blackListTableIndex.contains(window->findChild<QTableWidget*>("blacklist"), path);
}

const ProcessRecord* CAccessController::findRecord(const QString& path) const {
    if (recordIndexStale) {
        // The first record of a path counts: the allowed list before the blocked one.
        recordIndex.clear();
        for (const RecordList* list : {&whiteList, &blackList}) {
            for (const auto& record : *list) {
                const QString key = pathKey(record->path);
                if (!recordIndex.contains(key)) {
                    recordIndex.insert(key, record.get());
                }
            }
        }
        recordIndexStale = false;
    }
    return recordIndex.value(pathKey(path), nullptr);
}

int CAccessController::messageCountOf(const QString& path) const {
    const ProcessRecord* record = findRecord(path);
    return record != nullptr ? record->messagecount : 0;
}

// ---- status area and the two buttons --------------------------------------------------

void CAccessController::refreshStatus() {
    if (window == nullptr) {
        return;
    }
    setLabelPicture("morvane", ":/icons/icons/morvane.png");
    // Protected means the driver answers and guards a camera: a driver that guards none
    // keeps no camera shut. One that cannot count them (the Windows driver, an older tarqd)
    // is taken at its word, as it always was.
    const std::optional<GuardedCameras> guarded =
        isProtected ? guardedCameras() : std::optional<GuardedCameras>();
    const bool shielded = isProtected && (!guarded || guarded->cameras > 0);
    setLabelPicture("label_6",
                    shielded ? ":/icons/icons/oksign.png" : ":/icons/icons/notoksign.png");
    const QString status = shielded  ? "You are protected"
                           : guarded ? "No webcam is guarded yet."
                                     : "Webcam is currently NOT protected.";
    if (auto* line = window->findChild<QLabel*>("label_4")) {
        line->setText(status);
    }
    window->setTrayStatus(status);
    if (auto* button = window->findChild<QPushButton*>("pushButton")) {
        button->setIcon(
            QIcon(shutOff ? ":/icons/icons/notlocked.png" : ":/icons/icons/locked.png"));
    }
    if (auto* hint = window->findChild<QLabel*>("label_5")) {
        hint->setText(shutOff ? "All web cams are shut down."
                              : "Click to icon to disable all webcam activity");
    }
}

void CAccessController::setLabelPicture(const QString& objectName, const QString& imagePath) {
    auto* label = window->findChild<QLabel*>(objectName);
    if (label == nullptr) {
        return;
    }
    label->setBackgroundRole(QPalette::Base);
    label->setScaledContents(false);
    const QImage image(imagePath);
    if (!image.isNull()) {
        label->setPixmap(QPixmap::fromImage(image));
    }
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

// ---- database -------------------------------------------------------------------------

bool CAccessController::createDatabase() {
    return ::createDatabase(dataFolder);
}

bool CAccessController::openDatabase() {
    if (database != nullptr) {
        return databaseOpenError.empty();
    }
    const std::string file = databasePath(dataFolder);
    if (file.empty()) {
        databaseOpenError = "there is no data folder for the database";
        return false;
    }
    // Never creates the file: only createDatabase gives it its name, with the whole
    // script. A handle from a failed open is kept, so the open is not tried again in this
    // run; the statements that need it fail with the open's reason.
    const int opened = sqlite3_open_v2(file.c_str(), &database, SQLITE_OPEN_READWRITE, nullptr);
    if (database != nullptr) {
        sqlite3_busy_timeout(database, kBusyTimeoutMs);
    }
    if (opened != SQLITE_OK) {
        databaseOpenError = database != nullptr ? sqlite3_errmsg(database) : sqlite3_errstr(opened);
        return false;
    }
    // Every lookup and update goes by path: files of every age gain the index here. A file
    // that cannot be written, or has no table, keeps going without it; what fails there is
    // told where it matters.
    sqlite3_exec(database, "CREATE INDEX IF NOT EXISTS tblprocess_path ON tblprocess(path);",
                 nullptr, nullptr, nullptr);
    return true;
}

bool CAccessController::runSql(const QString& sql, RowTarget target,
                               const std::vector<SqlValue>& values) {
    if (!openDatabase()) {
        lastStoreError = databaseOpenError;
        return false;
    }
    const bool ran = runStatement(database, sql.toStdString(), values, [&](sqlite3_stmt* row) {
        const int columnCount = sqlite3_column_count(row);
        const auto column = [&](int i) {
            return i < columnCount ? reinterpret_cast<const char*>(sqlite3_column_text(row, i))
                                   : nullptr;
        };
        switch (target) {
            case RowTarget::None:
                break;
            case RowTarget::WhiteList:
            case RowTarget::BlackList: {
                (target == RowTarget::WhiteList ? whiteList : blackList)
                    .push_back(std::make_unique<ProcessRecord>(recordFromStatement(row)));
                recordIndexStale = true;
                break;
            }
            case RowTarget::InstallStatus:
                installStatus = parseInteger(column(0));
                break;
        }
    });
    lastStoreError = ran ? std::string() : sqlite3_errmsg(database);
    return ran;
}

bool CAccessController::insertRecord(const QString& path, int status, int irpcount, int procid) {
    return runSql("insert into tblprocess values(?,?,?,?,0);", RowTarget::None,
                  {storedValue(path), status, irpcount, procid});
}

// A path is matched under every form it may be stored in; with one form it binds twice.
bool CAccessController::deleteRecord(const QString& path, int status) {
    const std::vector<SqlValue> forms = storedFormValues(path);
    return runSql("delete from tblprocess where path in (?,?) and status=?;", RowTarget::None,
                  {forms.front(), forms.back(), status});
}

bool CAccessController::updateColumn(const char* column, const QString& path, int value) {
    const std::vector<SqlValue> forms = storedFormValues(path);
    // Rows that hold the value already are left out: a poll that finds nothing new then
    // writes nothing to the disk.
    return runSql(
        QString("update tblprocess set %1=? where path in (?,?) and %1 is not ?;").arg(column),
        RowTarget::None, {value, forms.front(), forms.back(), value});
}

bool CAccessController::insertWhiteListRecord(const QString& path, int irpcount, int procid) {
    return insertRecord(path, 1, irpcount, procid);
}

bool CAccessController::insertBlackListRecord(const QString& path, int irpcount, int procid) {
    return insertRecord(path, 0, irpcount, procid);
}

bool CAccessController::deleteWhiteListRecord(const QString& path) {
    return deleteRecord(path, 1);
}

bool CAccessController::deleteBlackListRecord(const QString& path) {
    return deleteRecord(path, 0);
}

bool CAccessController::updateProcId(const QString& path, int processId) {
    // Every poll sees the same processes again: a value this run has written since the
    // lists were loaded needs no statement, which would scan the whole table.
    const QString key = pathKey(path);
    const auto written = writtenProcIds.constFind(key);
    if (written != writtenProcIds.constEnd() && *written == processId) {
        return true;
    }
    if (!updateColumn("procid", path, processId)) {
        return false;
    }
    writtenProcIds.insert(key, processId);
    updateFailureTold = false;
    return true;
}

bool CAccessController::updateMessageCount(const QString& path, int count) {
    if (!updateColumn("messagecount", path, count)) {
        return false;
    }
    updateFailureTold = false;
    return true;
}

// ---- the lists and their tables -------------------------------------------------------

bool CAccessController::loadLists() {
    whiteList.clear();
    blackList.clear();
    recordIndexStale = true;
    writtenProcIds.clear();
    const bool white = runSql("select * from tblprocess where status=1;", RowTarget::WhiteList);
    const bool black = runSql("select * from tblprocess where status=0;", RowTarget::BlackList);
    fillListTable(whiteList, window->findChild<QTableWidget*>("whitelist"));
    MainWindowLayout::enableRemoveButton(window, "whitelist", "pushButton_2");
    fillListTable(blackList, window->findChild<QTableWidget*>("blacklist"));
    MainWindowLayout::enableRemoveButton(window, "blacklist", "pushButton_4");
    return white && black;
}

void CAccessController::fillListTable(const RecordList& list, QTableWidget* table) {
    if (table == nullptr) {
        return;
    }
    const int currentRow = table->currentRow();
    // A sorting table would move a row while its cells are set one by one.
    const bool sorting = table->isSortingEnabled();
    table->setSortingEnabled(false);
    table->setRowCount(0);
    for (const auto& record : list) {
        const int row = table->rowCount();
        table->insertRow(row);
        table->setItem(row, 0, new QTableWidgetItem(record->path));
        table->setItem(row, 1, new QTableWidgetItem(record->path));
    }
    table->setSortingEnabled(sorting);
    if (currentRow < table->rowCount()) {
        table->setCurrentCell(currentRow, 0);
    }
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
    for (const auto& [tableName, buttonName] :
         {std::pair{"whitelist", "pushButton_2"}, std::pair{"blacklist", "pushButton_4"}}) {
        if (auto* table = window->findChild<QTableWidget*>(tableName)) {
            table->setCurrentCell(-1, -1);
            table->clearSelection();
        }
        MainWindowLayout::enableRemoveButton(window, tableName, buttonName);
    }
    resendListVerdicts();
}

void CAccessController::pauseProcess(std::int32_t processId) {
    if (const ExchangeOutcome outcome = exchange(Pause, processId, 0);
        outcome != ExchangeOutcome::Done && outcome != ExchangeOutcome::NoDevice) {
        std::printf("can not pause proc!\n");
    }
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
    for (const auto& record : whiteList) {
        if (samePath(record->path, path)) {
            candidates.push_back(record->procid);
        }
    }
    candidates.push_back(writtenProcIds.value(pathKey(path), 0));
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    const bool deleted = deleteWhiteListRecord(path);
    for (const std::int32_t process : candidates) {
        if (deleted && process > 0 && samePath(processImagePath(process), path)) {
            pauseProcess(process);
        }
    }
    removeAndReload(deleted);
}

void CAccessController::removeFromBlackList(const QString& path) {
    removeAndReload(deleteBlackListRecord(path));
}

void CAccessController::openStore() {
    createDatabase();
    if (!loadLists()) {
        // Once, at start-up: the lists stay empty and every decision would be asked anew.
        reportStoreFailure("The lists of allowed and blocked programs could not be read.");
    }
}

// ---- first-run installation -----------------------------------------------------------

namespace {

void showInstallationMessage(QMessageBox& box, const QString& text, const QString& detail) {
    box.setText(text);
    box.setInformativeText(detail);
    box.setStandardButtons(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
}

}  // namespace

void CAccessController::checkInstallation() {
    runSql("select * from tblapplication;", RowTarget::InstallStatus);
    if (installStatus != 0) {
        return;  // installed, or a value this program does not act on
    }
    QMessageBox box;
    if (!createDatabase()) {
        showInstallationMessage(box, "Installation Error.",
                                "Application Database can not be created!");
        endProcessNow(-1);
    }
    ServiceFailure failure;
    if (installDriverService(&failure) && registerVideoFilter(&failure)) {
        runSql("update tblapplication SET installstatus=1;", RowTarget::InstallStatus);
        installStatus = 1;
        // The driver follows the lists as they are written: what it guards now is the truth,
        // and no restart is needed.
        const std::optional<GuardedCameras> guarded = guardedCameras();
        const QString later = "USB webcams plugged in later are guarded as they appear.";
        showInstallationMessage(
            box, "Kernel Components succesfully installed.",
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
    showInstallationMessage(box, "Installation Failed",
                            failure.needsAdminRights
                                ? "Please re-run the program with admin rights!\n\n" + reason
                                : reason);
}

bool CAccessController::installDriverService(ServiceFailure* failure) {
    ServiceFailure ignored;
    ServiceFailure& why = failure != nullptr ? *failure : ignored;
    if (!services->open(why)) {
        return false;
    }
    std::printf("Create Service\n");
    const ServiceDefinition tarq = tarqService();
    std::optional<ServiceState> state = services->serviceState(tarq.name, why);
    if (state == ServiceState::missing) {
        if (!services->createService(tarq, why)) {
            return false;
        }
        state = services->serviceState(tarq.name, why);
        if (state == ServiceState::missing) {
            why = {"The service " + tarq.name + " was created but is not known afterwards.", false};
            return false;
        }
    }
    if (!state) {
        return false;
    }
    if (*state == ServiceState::masked) {
        why = {"The service " + tarq.name +
                   " is masked, so it may not be started (systemctl "
                   "unmask " +
                   tarq.name + ".service lifts that).",
               false};
        return false;
    }
    // An earlier run whose enabling failed left a service that would not start at boot.
    return services->enableService(tarq.name, why) && services->startService(tarq.name, why);
}

bool CAccessController::registerVideoFilter(ServiceFailure* failure) {
    // Up to six copies left by earlier runs go before the one that is put first.
    for (int i = 0; i < 6; ++i) {
        InjectFilter("\"USB Video Device\" -remove tarq");
    }
    if (!InjectFilter("\"USB Video Device\" tarq")) {
        if (failure != nullptr) {
            *failure = {
                "The video devices cannot be listed, so the filter could not be "
                "registered for the cameras.",
                false};
        }
        return false;
    }
    // Cameras plugged in later are USB Video Devices too: the rule for their whole class
    // lets the driver guard them from the moment they appear.
    std::string error;
    if (!putFilterFirstForDriver(*deviceFilters, kUsbVideoClassDriver, FilterListKind::upper,
                                 "tarq", error)) {
        if (failure != nullptr) {
            *failure = {error, false};
        }
        return false;
    }
    return true;
}

std::optional<CAccessController::GuardedCameras> CAccessController::guardedCameras() {
    // Its own exchange, apart from isProtected: a driver that cannot count is still there.
    if (!ensureDeviceOpen(*deviceHandle) ||
        !exchangePacket(*deviceHandle, *packetBuffer, CountGuardedDevices, 0, 0)) {
        return std::nullopt;
    }
    return GuardedCameras{packetBuffer->packet.result, packetBuffer->packet.requestCount};
}

bool CAccessController::InjectFilter(const std::string& arguments) {
    return injectFilter(arguments, *deviceFilters, std::cerr);
}
