#pragma once

#include <QIcon>
#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "control_device.h"
#include "controller_view.h"
#include "driver_list.h"
#include "filter_packet.h"
#include "process_entry.h"
#include "tray_icon_file.h"

class CFrmSettings;
class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;

// The program's main window: its layout, the tray icon with its menu, close-to-tray,
// the quit question, and the window's own monitor of the driver. It is the controller's
// view: it shows what the controller tells it and asks the user what the controller asks.
class CPelk : public QMainWindow, public ControllerView {
    Q_OBJECT

public:
    explicit CPelk(const std::string& trayIconFile = trayIconFilePath(),
                   std::unique_ptr<ControlDevice> device = makeControlDevice());
    ~CPelk() override;

    // Shows a balloon from the tray icon, as information, for about ten seconds.
    void showTrayMessage(const QString& title, const QString& text) override;
    // The tray icon's tooltip: the status line, so that it can be read without the window,
    // and who uses which camera, while any does.
    void setTrayStatus(const QString& status);
    QString trayStatus() const;
    // The tray icon shows its "camera in use" variant.
    bool trayShowsCameraInUse() const { return showsCameraInUse_; }

    // What the History tab lists, as text: its header, then a row per event, newest first
    // (the User column only where it is shown). This is what "Save as CSV" writes.
    std::vector<QStringList> historyRows() const;

    // How many balloons were shown, and the last one: a desktop without a tray shows
    // none, and this still tells what was announced.
    struct TrayMessage {
        QString title;
        QString text;
    };
    int trayMessagesShown() const { return trayMessagesShown_; }
    const TrayMessage& lastTrayMessage() const { return lastTrayMessage_; }

    // The controller's view.
    void showStatus(const Status& status) override;
    void showLists(const ProgramLists::RecordList& allowed,
                   const ProgramLists::RecordList& blocked) override;
    void clearListSelection() override;
    void showCameraUses(const std::vector<CameraUseRecord>& uses, bool activityOffered) override;
    void showHistory(const History& history) override;
    bool askUser(const QString& path, const Remember& remember) override;
    bool askUserAboutMediaClient(const QString& path, const Remember& remember) override;
    void showMessage(const Message& message) override;
    [[noreturn]] void endProgram(int status) override;

    // The window monitor's state, for reading.
    const std::vector<std::unique_ptr<ProcessEntry>>& monitoredProcesses() const {
        return processList;
    }
    bool monitoredActivityChanged() const { return activityChanged; }
    std::uint32_t monitoredEntryCount() const { return lastEntryCount; }

signals:
    // What the user asked for with the window's buttons; whoever puts the program together
    // hands it on to the controller (window_controls.h).
    void removeFromWhiteListRequested(const QString& path);
    void removeFromBlackListRequested(const QString& path);
    void checkRequested();
    void shutAllRequested();
    // The History tab came into sight (its window shown with the tab current) or went out of
    // it; while it is in sight its events are kept up to date.
    void historyShownChanged(bool shown);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private slots:
    void blockSlot();
    void pauseSlot();
    void refreshSlot();
    void timerSlot();
    void hideSlot();
    void showNormalSlot();
    void quitSlot();
    void testSlot();
    void whiteListClickedSlot();
    void blackListClickedSlot();
    void removeFromWhiteListClickSlot();
    void removeFromBlackListClickSlot();
    void debugSlot();
    void shutAllSlot();
    void saveHistorySlot();

private:
    // The tray's icon and tooltip from the status line and the cameras' uses.
    void updateTray();
    // Tells whether the History tab is in sight, when that changed.
    void noteHistoryShown();

    // The window's own monitor of the driver.
    int findEntry(std::int32_t processId) const;
    bool askForEntry(int index);
    // A verdict for the monitored process at index, sent for `listed`, its entry in the
    // driver's list read just now. A refusal for that entry sets verdictRefused.
    using EntryAction = void (CPelk::*)(int index, const ListedProcess& listed);
    // Asks about a process new in the list and sends the answer's verdict; returns that
    // verdict's action, null when the process was not recorded.
    EntryAction addNewProcess(const ListedProcess& listed);
    void allowEntry(int index, const ListedProcess& listed);
    void blockEntry(int index, const ListedProcess& listed);
    void pauseEntry(int index, const ListedProcess& listed);
    bool sendVerdict(FilterCommand verdict, const ListedProcess& listed);
    // Reads the driver's list and acts on each of its entries that is the monitored process
    // at index (its id and its program's name), at most `reads` times while the driver
    // refuses a verdict for its entry.
    void actOnListings(int index, EntryAction action, int reads);

    void setLabelPicture(const QString& objectName, const QString& imagePath);

    // The monitor's prompt, and the controller's: each may be open while the other asks.
    std::unique_ptr<CFrmSettings> promptDialog;
    std::unique_ptr<CFrmSettings> controllerPrompt;
    // Written by refreshSlot: a known process asked for the camera again.
    bool activityChanged = false;
    // The driver refused a verdict for its entry: the list changed since it was read.
    bool verdictRefused = false;
    std::unique_ptr<ControlDevice> deviceHandle;
    std::vector<std::unique_ptr<ProcessEntry>> processList;
    std::unique_ptr<PacketBuffer> packetBuffer;
    // Entries the driver reported at the last poll whose count request succeeded.
    std::uint32_t lastEntryCount = 0;
    QTimer* timer = nullptr;
    QSystemTrayIcon* trayIcon = nullptr;
    QMenu* trayIconMenu = nullptr;
    QAction* minimizeAction = nullptr;
    QAction* restoreAction = nullptr;
    QAction* quitAction = nullptr;
    int trayMessagesShown_ = 0;
    TrayMessage lastTrayMessage_;
    QIcon trayIcon_;
    // trayIcon_ with the mark of a camera in use.
    QIcon inUseTrayIcon_;
    QString trayStatusLine_;
    std::vector<CameraUseRecord> cameraUses_;
    bool showsCameraInUse_ = false;
    bool historyShown_ = false;
};
