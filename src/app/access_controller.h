#pragma once

#include <QHash>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "camera_activity.h"
#include "control_device.h"
#include "controller_view.h"
#include "data_folder.h"
#include "device_filter_store.h"
#include "driver_installer.h"
#include "driver_list.h"
#include "driver_watch.h"
#include "filter_exchange.h"
#include "filter_packet.h"
#include "media_camera_clients.h"
#include "media_server_guard.h"
#include "process_owner.h"
#include "program_lists.h"
#include "service_manager.h"

// What the controller reaches of the operating system; tests pass their own.
struct ControllerSystem {
    std::unique_ptr<ControlDevice> device = makeControlDevice();
    std::string dataFolder = machineDataFolder();
    std::unique_ptr<ServiceManager> services = makeServiceManager();
    std::unique_ptr<DeviceFilterStore> deviceFilters = makeDeviceFilterStore();
    // A second connection, for the watch on the driver.
    std::unique_ptr<ControlDevice> watchDevice =
        makeControlDevice(defaultControlDevicePath(), kDriverWatchTimeout);
    // The real user id camwarden runs as; root decides for every user's processes.
    std::optional<std::uint32_t> ownUser = ownRealUser();
    // A third connection, for the events a driver that pushes them sends; none: only asking.
    std::unique_ptr<ControlDevice> eventDevice =
        makeControlDevice(defaultControlDevicePath(), kDriverWatchTimeout);
    // The guard of the cameras that the desktop's media server opens for its clients; none:
    // nothing is guarded that way.
    std::unique_ptr<MediaServerGuard> mediaServer =
        makeMediaServerGuard(defaultMediaServerSocket());
};

// Access control: it polls the driver, decides for each process that asked for a camera,
// keeps the program lists and the status area in step, and leads the user through the
// first-run installation. What it shows and asks goes through its view.
class CAccessController {
public:
    using RowTarget = ProgramLists::RowTarget;
    using RecordList = ProgramLists::RecordList;

    // Makes one attempt to open the device; a failure is not reported and every later
    // device operation tries again. view may be null: nothing is shown then.
    explicit CAccessController(ControllerView* view, ControllerSystem system = {});
    ~CAccessController();
    CAccessController(const CAccessController&) = delete;
    CAccessController& operator=(const CAccessController&) = delete;

    // Decides about requests as they come and keeps the status area in step with the driver,
    // from the event loop, until the controller goes.
    void watchDriver();

    // The poll of the driver and the decision for each process. One at a time: a poll asked
    // for while one runs (its prompt open) runs after it instead.
    void pollDriver();
    // Decides about one entry of the driver's list, just read.
    void handleProcess(const ListedProcess& entry);
    // The verdicts for an entry just read: the driver takes them only for that entry. source:
    // how it was decided (kVerdictSource*), which the driver keeps in its history.
    void allowProcess(const ListedProcess& entry, std::uint32_t source = kVerdictSourceUnsaid);
    void blockProcess(const ListedProcess& entry, std::uint32_t source = kVerdictSourceUnsaid);
    // Reads the driver's list and sends each process of a listed program its list's verdict
    // again; nothing while the shut-off is on.
    void resendListVerdicts();
    // remember, when given, keeps the answer before the prompt's follow-up box.
    bool askUser(const QString& path, const std::function<bool(bool accepted)>& remember = {});
    bool isInWhiteList(const QString& path) const { return lists.isInWhiteList(path); }
    bool isInBlackList(const QString& path) const { return lists.isInBlackList(path); }
    const ProcessRecord* findRecord(const QString& path) const { return lists.findRecord(path); }
    int messageCountOf(const QString& path) const { return lists.messageCountOf(path); }

    // The History tab was shown (its events are read at once, and again as things happen
    // while it is shown) or hidden.
    void watchHistory(bool shown);

    // The status area, the emergency shut-off and the check button.
    void refreshStatus();
    void debug();
    void shutAll();

    // The database and the list records.
    bool createDatabase() { return lists.createDatabase(); }
    bool openDatabase() { return lists.openDatabase(); }
    bool runSql(const QString& sql, RowTarget target, const std::vector<SqlValue>& values = {}) {
        return lists.runSql(sql, target, values);
    }
    bool insertWhiteListRecord(const QString& path, int irpcount, int procid) {
        return lists.insertWhiteListRecord(path, irpcount, procid);
    }
    bool insertBlackListRecord(const QString& path, int irpcount, int procid) {
        return lists.insertBlackListRecord(path, irpcount, procid);
    }
    bool deleteWhiteListRecord(const QString& path) { return lists.deleteWhiteListRecord(path); }
    bool deleteBlackListRecord(const QString& path) { return lists.deleteBlackListRecord(path); }
    // False when the row could not be written (see storeError).
    bool updateProcId(const QString& path, int processId);
    bool updateMessageCount(const QString& path, int count);
    // Reads both lists and shows them; false when a list could not be read, which then
    // stays empty.
    bool loadLists();
    void addToWhiteList(const QString& path, int irpcount, int procid);
    void addToBlackList(const QString& path, int irpcount, int procid);
    void removeFromWhiteList(const QString& path);
    void removeFromBlackList(const QString& path);
    // Tells the user, with the database's path, when the lists cannot be read.
    void openStore();
    // Why the last statement failed, as SQLite put it; empty after a success.
    const std::string& storeError() const { return lists.lastError(); }

    // The first-run installation of the driver service and the device filter.
    void checkInstallation();
    // Both fill `failure`, when given, with the reason they failed.
    // The service created when missing and started when stopped; how an existing one
    // starts at boot is left as it is.
    bool installDriverService(ServiceFailure* failure = nullptr) {
        return installer.installDriverService(ServiceSteps::check, failure);
    }
    bool registerVideoFilter(ServiceFailure* failure = nullptr) {
        return installer.registerVideoFilter(failure);
    }
    bool InjectFilter(const std::string& arguments) { return installer.InjectFilter(arguments); }

    const RecordList& whiteListRecords() const { return lists.whiteListRecords(); }
    const RecordList& blackListRecords() const { return lists.blackListRecords(); }
    bool protectedState() const { return isProtected; }
    std::int32_t installStatusValue() const { return installStatus; }
    bool shutOffState() const { return shutOff; }
    // The driver tells of requests as they come, and the watch asks nothing meanwhile.
    bool hearsDriverEvents() const { return driverWatch->hearsEvents(); }
    // What the media server guard knows of the user's media server.
    const MediaServerState& mediaServerState() const { return mediaClients->state(); }

private:
    // The device operations of this controller, keeping isProtected in step: it holds
    // when the last exchange was carried out, and after a poll when the driver answered
    // the whole poll.
    bool openDevice();
    ExchangeOutcome exchange(FilterCommand command, std::int32_t processId, std::uint32_t index,
                             std::uint32_t requestResult = 0);
    // Sends a verdict for the entry; a driver that cannot be reached is passed over, any
    // other failure gets the diagnostic line. A refusal has the list read again, a verdict
    // not put in force is told to the user.
    void sendVerdict(FilterCommand verdict, const ListedProcess& entry, std::uint32_t source,
                     const char* failureLine);
    // Walks the driver's list outside a poll, decide sending each entry's verdicts; the list
    // is read once more when the driver refused one.
    void sendVerdictsByList(const std::function<void(const ListedProcess&)>& decide);
    // Tells the user of the first verdict since the last telling that was not put in force.
    void tellVerdictNotInForce();
    void tellDriverRefusedUs();
    // Keeps what the tray's tooltip says of a service step that was not tried.
    void noteServiceFailure(const ServiceFailure& failure);
    void pollEntries();
    // Keeps whether the walk failed; true when that changed.
    bool noteWalk(const ListWalk& walk);
    void onDriverState(DriverWatch::DriverState state);
    // One run of one process: a process id with its start time.
    struct ProcessRun {
        std::int32_t processId;
        std::uint64_t startTime;
        auto operator<=>(const ProcessRun&) const = default;
    };
    // The run of the entry's process when its name is one the lists must not be applied to:
    // to root, a sandbox's name given by another user's process. None when the lists apply.
    std::optional<ProcessRun> sandboxOfAnotherUser(const ListedProcess& entry,
                                                   const QString& path) const;
    // onlyThisRun: the answer holds for that process and this run only, and is not stored.
    void askAbout(const QString& path, const ListedProcess& entry,
                  std::optional<ProcessRun> onlyThisRun);
    void addAndReload(bool inserted);
    void removeAndReload(bool deleted);
    // Keeps the user's answer for a program as a new row; false, and the user told, when it
    // could not be written.
    bool rememberDecision(const QString& path, bool allowed, std::int32_t processId);
    // Tells the user that the database failed (what, SQLite's reason, the file) in a
    // message box, and writes the same on standard error.
    void reportStoreFailure(const QString& what);
    void reportFailedUpdate();
    void pauseProcess(const ListedProcess& entry, std::uint32_t source);

    // The media server's clients: each is decided by the lists and the prompt, by its program.
    MediaVerdict decideMediaClient(const MediaCameraRequest& request);
    // While the media server guard guards, the server and its session manager open the
    // cameras for the clients it decides: they are allowed without asking, and paused again
    // when it stops guarding.
    bool isGuardedMediaServer(const ListedProcess& entry, const QString& path) const;
    void onMediaServerState();
    // tell: a verdict not put in force is told to the user.
    void sendMediaServerVerdicts(bool tell);

    // What a poll learned of the listed programs, written at its end or before a prompt.
    ProgramLists::RecordUpdate& pendingUpdate(const QString& path);
    // Writes the pending updates in one transaction; a failure is told (once).
    void writeRecordUpdates();

    // What the driver guards, when it answers CountGuardedDevices. countFailed, when given,
    // tells whether the exchange failed (a driver that refuses the command, as the Windows
    // driver and an older tarqd do, did not fail).
    struct GuardedCameras {
        std::uint32_t nodes;
        std::uint32_t cameras;
    };
    std::optional<GuardedCameras> guardedCameras(bool* countFailed = nullptr);

    ControllerView* view;
    std::optional<std::uint32_t> ownUser;
    ProgramLists lists;
    std::unique_ptr<ControlDevice> deviceHandle;
    std::unique_ptr<PacketBuffer> packetBuffer;
    DriverInstaller installer;
    // Nothing counts as installed until the database says so.
    std::int32_t installStatus = 0;
    bool isProtected = false;
    bool shutOff = false;
    bool driverRefusalTold = false;
    bool pollRunning = false;
    bool pollWanted = false;
    // The driver refused a verdict for its entry since the last read of the list.
    bool verdictRefused = false;
    // The program of a verdict the driver could not put in force, not told yet.
    std::optional<QString> notInForce;
    // The user's answers for processes decided one by one (true: allowed), for this run.
    std::map<ProcessRun, bool> runAnswers;
    // A failed update of the rows has been told and none has succeeded since: the same
    // trouble at every poll is not told again.
    bool updateFailureTold = false;
    // A poll is running: handleProcess leaves its updates to the poll's end.
    bool polling = false;
    std::vector<ProgramLists::RecordUpdate> pendingUpdates;
    QHash<QString, std::size_t> pendingIndex;  // by path key
    std::unique_ptr<DriverWatch> driverWatch;
    // The cameras' uses and history, read on the watch's connection.
    std::unique_ptr<CameraActivity> activity;
    std::unique_ptr<MediaCameraClients> mediaClients;
    // The media server's processes allowed because the media server guard guards.
    std::set<std::int32_t> mediaServerAllowed;
    // Why the service is down, for the tray's tooltip; empty when nothing is to be said.
    QString serviceNote;
    // The last walk over the driver's list failed: the driver is not to be trusted to guard
    // until a walk succeeds, whatever its other answers say.
    bool walkFailed = false;
};
