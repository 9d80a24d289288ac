#pragma once

// What the controller shows and asks through the program's window. The window implements
// it; the controller knows no widget. Each operation returns once the user has seen (for a
// message box, closed) what it shows.

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "driver_activity.h"
#include "program_lists.h"

class ControllerView {
public:
    // What the status area shows.
    struct Status {
        bool shielded;        // a driver answers and guards a camera
        QString line;         // the status line, also the tray icon's tooltip
        QString trayNote;     // said in the tooltip after the line; empty: nothing
        bool shutOff;         // the emergency shut-off is on
        QString shutOffHint;  // the line under the shut-off button
    };

    // A modal message box with an OK button.
    struct Message {
        enum class Icon { None, Warning, Critical };
        Icon icon = Icon::None;
        QString title;  // empty: the program's name
        QString text;
        QString informativeText;
    };

    // The camera history as last read from the driver, newest first.
    struct History {
        enum class Reading {
            read,       // events holds what the driver gave
            notKept,    // the driver offers no activity: it keeps no history
            unreadable  // the driver did not answer
        };
        Reading reading = Reading::read;
        std::vector<HistoryRecord> events;
        // Whom the events are shown to: "your answer" is this user's; root sees every user's
        // events and their users.
        std::optional<std::uint32_t> ownUser;
    };

    // Keeps the user's answer (true: allowed) before the prompt's follow-up box; false when
    // it could not be kept, which that box then says.
    using Remember = std::function<bool(bool accepted)>;

    virtual ~ControllerView() = default;

    virtual void showStatus(const Status& status) = 0;
    // Fills the two list tables from the records; a table keeps its current row while that
    // row still exists.
    virtual void showLists(const ProgramLists::RecordList& allowed,
                           const ProgramLists::RecordList& blocked) = 0;
    // Leaves no row of either table chosen.
    virtual void clearListSelection() = 0;
    // Asks whether the program may use the webcam; true when the user allowed it, false
    // when the user blocked it or closed the prompt without a choice (then remember is not
    // called).
    virtual bool askUser(const QString& path, const Remember& remember) = 0;
    // The same for a program that asks through the desktop's media server (the prompt says
    // so); the server holds it meanwhile.
    virtual bool askUserAboutMediaClient(const QString& path, const Remember& remember) = 0;
    // Who uses the cameras the user may see now, oldest first. activityOffered false: the
    // driver does not tell (the Windows driver, an older tarqd), and nothing is in use.
    virtual void showCameraUses(const std::vector<CameraUseRecord>& uses, bool activityOffered) = 0;
    // Fills the History tab.
    virtual void showHistory(const History& history) = 0;
    // A balloon from the tray icon.
    virtual void showTrayMessage(const QString& title, const QString& text) = 0;
    virtual void showMessage(const Message& message) = 0;
    // Ends the program at once with this status.
    [[noreturn]] virtual void endProgram(int status) = 0;
};
