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
    // Answers whose verdict the driver refused for its entry, sent again after one more read.
    std::vector<std::pair<int, EntryAction>> refused;
    const ListWalk walk =
        walkDriverList(*deviceHandle, *packetBuffer, [&](const ListedProcess& listed) {
            if (listed.index >= lastEntryCount) {
                verdictRefused = false;
                if (const EntryAction answer = addNewProcess(listed); verdictRefused) {
                    refused.emplace_back(static_cast<int>(processList.size()) - 1, answer);
                }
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
    // Once, not again: a driver refusing every verdict must not hold the window in a loop.
    for (const auto& [index, action] : refused) {
        actOnListings(index, action, 1);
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

// A row names a process the monitor saw some time ago: its verdict goes to the driver's
// entries of that process as they are now.
void CPelk::blockSlot() {
    if (const int row = selectedEntry(this, processList.size()); row >= 0) {
        actOnListings(row, &CPelk::blockEntry, 2);
    }
}

void CPelk::pauseSlot() {
    if (const int row = selectedEntry(this, processList.size()); row >= 0) {
        actOnListings(row, &CPelk::pauseEntry, 2);
    }
}

void CPelk::actOnListings(int index, EntryAction action, int reads) {
    const ProcessEntry& entry = *processList[static_cast<std::size_t>(index)];
    for (int read = 0; read < reads; ++read) {
        if (!ensureDeviceOpen(*deviceHandle)) {
            return;
        }
        verdictRefused = false;
        walkDriverList(*deviceHandle, *packetBuffer, [&](const ListedProcess& listed) {
            // The id alone could name a later process that took it over.
            if (listed.processId == entry.processId &&
                programBaseNameOf(listed.processId, listed.programPath) == entry.name) {
                (this->*action)(index, listed);
            }
        });
        if (!verdictRefused) {
            return;
        }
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

CPelk::EntryAction CPelk::addNewProcess(const ListedProcess& listed) {
    auto entry = std::make_unique<ProcessEntry>();
    entry->processId = listed.processId;
    entry->name = programBaseNameOf(listed.processId, listed.programPath);
    if (entry->name.isEmpty()) {
        return nullptr;
    }
    processList.push_back(std::move(entry));
    const int index = static_cast<int>(processList.size()) - 1;
    const EntryAction answer = askForEntry(index) ? &CPelk::allowEntry : &CPelk::blockEntry;
    (this->*answer)(index, listed);
    return answer;
}

namespace {

// The window ends hidden whatever its state before.
void flashHidden(QWidget* window) {
    window->show();
    window->hide();
}

}  // namespace

bool CPelk::sendVerdict(FilterCommand verdict, const ListedProcess& listed) {
    if (!ensureDeviceOpen(*deviceHandle)) {
        return false;
    }
    const ExchangeOutcome outcome =
        exchangeWithDriver(*deviceHandle, *packetBuffer, verdict, listed.processId, listed.index);
    if (outcome == ExchangeOutcome::Refused && packetBuffer->packet.status == kStatusRefused) {
        verdictRefused = true;
    }
    return outcome == ExchangeOutcome::Done;
}

// A verdict the driver did not take leaves the entry's status as it was: the status is the
// last verdict the driver accepted.
void CPelk::allowEntry(int index, const ListedProcess& listed) {
    if (sendVerdict(Allow, listed)) {
        processList[static_cast<std::size_t>(index)]->status = ProcessEntry::EntryAllowed;
        flashHidden(this);
    }
}

void CPelk::pauseEntry(int index, const ListedProcess& listed) {
    if (sendVerdict(Pause, listed)) {
        processList[static_cast<std::size_t>(index)]->status = ProcessEntry::EntryPaused;
        flashHidden(this);
    }
}

void CPelk::blockEntry(int index, const ListedProcess& listed) {
    ProcessEntry& entry = *processList[static_cast<std::size_t>(index)];
    // The desktop shell is paused, never blocked or ended.
    if (processBaseName(entry.processId).toUpper() == "EXPLORER.EXE") {
        pauseEntry(index, listed);
        return;
    }
    if (sendVerdict(Block, listed)) {
        entry.status = ProcessEntry::EntryBlocked;
        // A process that cannot be ended is still refused the camera by the driver.
        endProcess(entry.processId);
        flashHidden(this);
    }
}
