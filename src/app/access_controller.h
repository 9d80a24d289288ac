#pragma once

#include <sqlite3.h>

#include <QHash>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control_device.h"
#include "data_folder.h"
#include "device_filter_store.h"
#include "driver_watch.h"
#include "filter_exchange.h"
#include "filter_packet.h"
#include "list_table_index.h"
#include "process_record.h"
#include "service_manager.h"
#include "sql_statement.h"

class CFrmSettings;
class CPelk;
class QTableWidget;

// What the controller reaches of the operating system; tests pass their own.
struct ControllerSystem {
    std::unique_ptr<ControlDevice> device = makeControlDevice();
    std::string dataFolder = machineDataFolder();
    std::unique_ptr<ServiceManager> services = makeServiceManager();
    std::unique_ptr<DeviceFilterStore> deviceFilters = makeDeviceFilterStore();
    // A second connection, for the watch on the driver.
    std::unique_ptr<ControlDevice> watchDevice =
        makeControlDevice(defaultControlDevicePath(), kDriverWatchTimeout);
};

// The one object that holds the state of access control: the driver connection, the
// prompt, the database connection and the two program lists. It reads and writes the
// main window's widgets, found by object name each time.
class CAccessController {
public:
    // What runSql does with each result row.
    enum class RowTarget { None = 0, WhiteList = 1, BlackList = 2, InstallStatus = 3 };
    using RecordList = std::vector<std::unique_ptr<ProcessRecord>>;

    // Makes one attempt to open the device; a failure is not reported and every later
    // device operation tries again.
    explicit CAccessController(CPelk* window, ControllerSystem system = {});
    ~CAccessController();
    CAccessController(const CAccessController&) = delete;
    CAccessController& operator=(const CAccessController&) = delete;

    // Decides about requests as they come and keeps the status area in step with the driver,
    // from the event loop, until the controller goes.
    void watchDriver();

    // The poll of the driver and the decision for each process. One at a time: a poll asked
    // for while one runs (its prompt open) runs after it instead.
    void pollDriver();
    // driverPath: the program path the driver sent with the entry, empty when it sent none.
    void handleProcess(std::int32_t processId, const std::string& driverPath = {});
    void allowProcess(std::int32_t processId);
    void blockProcess(std::int32_t processId);
    // Sends every remembered verdict again, to processes that still run their program.
    void resendListVerdicts();
    // remember, when given, keeps the answer before the prompt's follow-up box (see
    // CFrmSettings::showPrompt).
    bool askUser(const QString& path, const std::function<bool(bool accepted)>& remember = {});
    bool isInWhiteList(const QString& path) const;
    bool isInBlackList(const QString& path) const;
    const ProcessRecord* findRecord(const QString& path) const;
    int messageCountOf(const QString& path) const;

    // The status area, the emergency shut-off and the check button.
    void refreshStatus();
    void setLabelPicture(const QString& objectName, const QString& imagePath);
    void debug();
    void shutAll();

    // The database and the list records.
    bool createDatabase();
    bool openDatabase();
    bool runSql(const QString& sql, RowTarget target, const std::vector<SqlValue>& values = {});
    bool insertWhiteListRecord(const QString& path, int irpcount, int procid);
    bool insertBlackListRecord(const QString& path, int irpcount, int procid);
    bool deleteWhiteListRecord(const QString& path);
    bool deleteBlackListRecord(const QString& path);
    // False when the row could not be written (see storeError).
    bool updateProcId(const QString& path, int processId);
    bool updateMessageCount(const QString& path, int count);
    // False when a list could not be read; that list stays empty.
    bool loadLists();
    void fillListTable(const RecordList& list, QTableWidget* table);
    void addToWhiteList(const QString& path, int irpcount, int procid);
    void addToBlackList(const QString& path, int irpcount, int procid);
    void removeFromWhiteList(const QString& path);
    void removeFromBlackList(const QString& path);
    // Tells the user, with the database's path, when the lists cannot be read.
    void openStore();
    // Why the last statement failed, as SQLite put it; empty after a success.
    const std::string& storeError() const { return lastStoreError; }

    // The first-run installation of the driver service and the device filter.
    void checkInstallation();
    // Both fill `failure`, when given, with the reason they failed.
    bool installDriverService(ServiceFailure* failure = nullptr);
    bool registerVideoFilter(ServiceFailure* failure = nullptr);
    bool InjectFilter(const std::string& arguments);

    const RecordList& whiteListRecords() const { return whiteList; }
    const RecordList& blackListRecords() const { return blackList; }
    bool protectedState() const { return isProtected; }
    std::int32_t installStatusValue() const { return installStatus; }
    bool shutOffState() const { return shutOff; }

private:
    // The device operations of this controller, keeping isProtected in step: it holds
    // when the last exchange was carried out, and after a poll when the driver answered
    // the whole poll.
    bool openDevice();
    ExchangeOutcome exchange(FilterCommand command, std::int32_t processId, std::uint32_t index);
    void tellDriverRefusedUs();
    void pollEntries();
    void onDriverState(DriverWatch::DriverState state);
    bool samePath(const QString& a, const QString& b) const;
    QString pathKey(const QString& path) const;
    bool insertRecord(const QString& path, int status, int irpcount, int procid);
    bool deleteRecord(const QString& path, int status);
    bool updateColumn(const char* column, const QString& path, int value);
    void addAndReload(bool inserted);
    // Keeps the user's answer for a program as a new row; false, and the user told, when it
    // could not be written.
    bool rememberDecision(const QString& path, bool allowed, std::int32_t processId);
    // Tells the user that the database failed (what, SQLite's reason, the file) in a
    // message box, and writes the same on standard error.
    void reportStoreFailure(const QString& what);
    void reportFailedUpdate();

    // What a poll learned of a listed program, written at its end or before a prompt.
    struct PendingUpdate {
        QString path;
        int procid;
        bool announced;
    };
    PendingUpdate& pendingUpdate(const QString& path);
    void markAnnounced(const QString& path);
    // Writes the pending updates in one transaction; a failure is told (once).
    void writeRecordUpdates();
    void removeAndReload(bool deleted);
    void pauseProcess(std::int32_t processId);

    sqlite3* database;
    CPelk* window;
    std::unique_ptr<CFrmSettings> promptDialog;
    std::unique_ptr<ControlDevice> deviceHandle;
    std::int32_t installStatus;
    RecordList whiteList;
    RecordList blackList;
    bool isProtected;
    bool shutOff;
    std::unique_ptr<PacketBuffer> packetBuffer;
    std::string dataFolder;
    std::unique_ptr<ServiceManager> services;
    std::unique_ptr<DeviceFilterStore> deviceFilters;
    // Derived from the tables and the records, for lookups without a scan.
    mutable ListTableIndex whiteListTableIndex;
    mutable ListTableIndex blackListTableIndex;
    mutable QHash<QString, const ProcessRecord*> recordIndex;
    mutable bool recordIndexStale = true;
    bool driverRefusalTold = false;
    bool pollRunning = false;
    bool pollWanted = false;
    std::unique_ptr<DriverWatch> driverWatch;

    // What the driver guards, when it answers CountGuardedDevices.
    struct GuardedCameras {
        std::uint32_t nodes;
        std::uint32_t cameras;
    };
    std::optional<GuardedCameras> guardedCameras();

    // Why the long-lived connection could not be opened; empty while it is usable.
    std::string databaseOpenError;
    std::string lastStoreError;
    // A failed update of the rows has been told and none has succeeded since: the same
    // trouble at every poll is not told again.
    bool updateFailureTold = false;
    // The process id this run last wrote for each program since the lists were loaded.
    QHash<QString, int> writtenProcIds;
    // A poll is running: handleProcess leaves its updates to the poll's end.
    bool polling = false;
    std::vector<PendingUpdate> pendingUpdates;
    QHash<QString, std::size_t> pendingIndex;  // by path key
};
