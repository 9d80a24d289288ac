// The window's own monitor of the driver: a second client, independent of the
// controller, with its own connection, packet buffer and process list. Nothing connects
// its slots; they are reached by name through the meta-object.

#include <QTableWidget>

#include "driver_list.h"
#include "filter_exchange.h"
#include "frm_settings.h"
#include "pelk.h"
#include "process_ending.h"
#include "process_identity.h"

void CPelk::refreshSlot() {
    activityChanged = false;
    if (!ensureDeviceOpen(*deviceHandle)) {
        return;
    }
    const ListWalk walk =
        walkDriverList(*deviceHandle, *packetBuffer, [this](const ListedProcess& listed) {
            if (listed.index >= lastEntryCount) {
                addNewProcess(listed.processId, listed.programPath);
                return;
            }
            const int index = findEntry(listed.processId);
            if (index < 0) {
                return;
            }
            ProcessEntry& entry = *processList[static_cast<std::size_t>(index)];
            entry.changed = entry.requestCount < listed.requestCount;
            if (entry.changed) {
                activityChanged = true;
                entry.requestCount = listed.requestCount;
            }
        });
    // A position whose read was refused counts as seen; the positions a walk cut short did
    // not reach wait for the next poll.
    if (walk.counted) {
        lastEntryCount = walk.reached;
    }
}

void CPelk::testSlot() {
    if (!processList.empty()) {
        askForEntry(0);
    }
}

namespace {

// The current row of the window's "tableWidget" when it names an entry, else -1.
int selectedEntry(const QWidget* window, std::size_t entryCount) {
    const auto* table = window->findChild<QTableWidget*>("tableWidget");
    if (table == nullptr) {
        return -1;
    }
    const int row = table->currentRow();
    return row >= 0 && static_cast<std::size_t>(row) < entryCount ? row : -1;
}

}  // namespace

void CPelk::blockSlot() {
    if (const int row = selectedEntry(this, processList.size()); row >= 0) {
        blockEntry(row);
    }
}

void CPelk::pauseSlot() {
    if (const int row = selectedEntry(this, processList.size()); row >= 0) {
        pauseEntry(row);
    }
}

int CPelk::findEntry(std::int32_t processId) const {
    for (std::size_t i = 0; i < processList.size(); ++i) {
        if (processList[i]->processId == processId) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool CPelk::askForEntry(int index) {
    return promptDialog->showPrompt(processList[static_cast<std::size_t>(index)]->name) == 1;
}

void CPelk::addNewProcess(std::int32_t processId, const std::string& driverPath) {
    auto entry = std::make_unique<ProcessEntry>();
    entry->processId = processId;
    entry->name = programBaseNameOf(processId, driverPath);
    if (entry->name.isEmpty()) {
        return;
    }
    processList.push_back(std::move(entry));
    const int index = static_cast<int>(processList.size()) - 1;
    if (askForEntry(index)) {
        allowEntry(index);
    } else {
        blockEntry(index);
    }
}

namespace {

// The window ends hidden whatever its state before.
void flashHidden(QWidget* window) {
    window->show();
    window->hide();
}

}  // namespace

// A verdict the driver did not take leaves the entry's status as it was: the status is the
// last verdict the driver accepted.
void CPelk::allowEntry(int index) {
    ProcessEntry& entry = *processList[static_cast<std::size_t>(index)];
    if (ensureDeviceOpen(*deviceHandle) &&
        exchangePacket(*deviceHandle, *packetBuffer, Allow, entry.processId, 0)) {
        entry.status = ProcessEntry::EntryAllowed;
        flashHidden(this);
    }
}

void CPelk::pauseEntry(int index) {
    ProcessEntry& entry = *processList[static_cast<std::size_t>(index)];
    if (ensureDeviceOpen(*deviceHandle) &&
        exchangePacket(*deviceHandle, *packetBuffer, Pause, entry.processId, 0)) {
        entry.status = ProcessEntry::EntryPaused;
        flashHidden(this);
    }
}

void CPelk::blockEntry(int index) {
    ProcessEntry& entry = *processList[static_cast<std::size_t>(index)];
    if (!ensureDeviceOpen(*deviceHandle)) {
        return;
    }
    // The desktop shell is paused, never blocked or ended.
    if (processBaseName(entry.processId).toUpper() == "EXPLORER.EXE") {
        if (exchangePacket(*deviceHandle, *packetBuffer, Pause, entry.processId, 0)) {
            entry.status = ProcessEntry::EntryPaused;
            flashHidden(this);
        }
        return;
    }
    if (exchangePacket(*deviceHandle, *packetBuffer, Block, entry.processId, 0)) {
        entry.status = ProcessEntry::EntryBlocked;
        // A process that cannot be ended is still refused the camera by the driver.
        endProcess(entry.processId);
        flashHidden(this);
    }
}
