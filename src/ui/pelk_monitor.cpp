// The window's own monitor of the driver: a second client, independent of the
// controller, with its own connection, packet buffer and process list. Nothing connects
// its slots; they are reached by name through the meta-object.

#include <QTableWidget>

#include "filter_exchange.h"
#include "frm_settings.h"
#include "pelk.h"
#include "process_ending.h"
#include "process_identity.h"

bool CPelk::exchangePacket(FilterCommand command, std::int32_t processId, std::uint32_t index) {
    return ::exchangePacket(*deviceHandle, *packetBuffer, command, processId, index);
}

void CPelk::refreshSlot() {
    activityChanged = false;
    if (!ensureDeviceOpen(*deviceHandle) || !exchangePacket(CountEntries, 0, 0)) {
        return;
    }
    const std::uint32_t entryCount = packetBuffer->packet.result;
    for (std::uint32_t i = 0; i < entryCount; ++i) {
        if (!exchangePacket(ReadEntry, 0, i)) {
            continue;  // a new position that failed is not looked at as new again
        }
        const auto processId = static_cast<std::int32_t>(packetBuffer->packet.result);
        const std::uint32_t requestCount = packetBuffer->packet.requestCount;
        if (i >= lastEntryCount) {
            addNewProcess(processId, answerProgramPath(*packetBuffer));
            continue;
        }
        const int index = findEntry(processId);
        if (index < 0) {
            continue;
        }
        ProcessEntry& entry = *processList[static_cast<std::size_t>(index)];
        entry.changed = entry.requestCount < requestCount;
        if (entry.changed) {
            activityChanged = true;
            entry.requestCount = requestCount;
        }
    }
    lastEntryCount = entryCount;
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

void CPelk::allowEntry(int index) {
    ProcessEntry& entry = *processList[static_cast<std::size_t>(index)];
    if (ensureDeviceOpen(*deviceHandle) && exchangePacket(Allow, entry.processId, 0)) {
        entry.status = ProcessEntry::EntryAllowed;
        flashHidden(this);
    }
}

void CPelk::pauseEntry(int index) {
    ProcessEntry& entry = *processList[static_cast<std::size_t>(index)];
    if (ensureDeviceOpen(*deviceHandle) && exchangePacket(Pause, entry.processId, 0)) {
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
        if (exchangePacket(Pause, entry.processId, 0)) {
            entry.status = ProcessEntry::EntryPaused;
            flashHidden(this);
        }
        return;
    }
    if (exchangePacket(Block, entry.processId, 0)) {
        entry.status = ProcessEntry::EntryBlocked;
        endProcess(entry.processId);
        flashHidden(this);
    }
}
