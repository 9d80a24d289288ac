#include "camera_activity.h"

#include <QDateTime>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>

#include "filter_exchange.h"

namespace {

bool sameUse(const CameraUseRecord& a, const CameraUseRecord& b) {
    return a.processId == b.processId && a.beganMs == b.beganMs && a.camera == b.camera;
}

// A program's name for a balloon: its file's name, a sandbox's as given, or its process.
QString programLabel(const CameraUseRecord& use) {
    if (use.program.empty()) {
        return QString("Process %1").arg(use.processId);
    }
    const QString program = QString::fromStdString(use.program);
    return program.startsWith('/') ? QFileInfo(program).fileName() : program;
}

}  // namespace

CameraActivity::CameraActivity(ControlDevice& device, ControllerView* view,
                               std::optional<std::uint32_t> ownUser)
    : device_(device),
      view_(view),
      ownUser_(ownUser),
      buffer_(std::make_unique_for_overwrite<PacketBuffer>()) {
    lastingTimer_.setSingleShot(true);
    QObject::connect(&lastingTimer_, &QTimer::timeout, [this] { tellLastingUses(); });
    historyTimer_.setSingleShot(true);
    historyTimer_.setInterval(kHistoryRereadDelay);
    QObject::connect(&historyTimer_, &QTimer::timeout, [this] { readHistory(); });
}

std::optional<bool> CameraActivity::askOffered() {
    if (offered_) {
        return offered_;
    }
    const ExchangeOutcome outcome = exchangeWithDriver(device_, *buffer_, CountUses, 0, 0);
    if (outcome == ExchangeOutcome::Done) {
        offered_ = true;
    } else if (outcome == ExchangeOutcome::Refused && buffer_->packet.status == kStatusRefused) {
        offered_ = false;
    }
    return offered_;
}

void CameraActivity::readUses() {
    const std::optional<bool> offered = askOffered();
    if (!offered) {
        return;  // no answer: the watch finds out whether the driver went
    }
    if (!*offered) {
        show(false);
        return;
    }
    std::optional<std::vector<CameraUseRecord>> uses = readCameraUses(device_);
    if (!uses) {
        return;
    }
    noteNewUses(*uses);
    uses_ = std::move(*uses);
    usesRead_ = true;
    show(true);
    historyChanged();
}

void CameraActivity::driverGone() {
    offered_.reset();
    // The uses stay known, so that the same program's use found again by a driver that came
    // back is no news; only nothing is shown in use meanwhile.
    pending_.clear();
    lastingTimer_.stop();
    show(false);
}

void CameraActivity::show(bool activityOffered) {
    if (view_ != nullptr) {
        view_->showCameraUses(activityOffered ? uses_ : std::vector<CameraUseRecord>{},
                              activityOffered);
    }
}

void CameraActivity::noteNewUses(const std::vector<CameraUseRecord>& uses) {
    // The first uses read were there before anyone watched: shown, not announced.
    if (!usesRead_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    for (const CameraUseRecord& use : uses) {
        const auto known = [&](const CameraUseRecord& old) { return sameUse(old, use); };
        // A process the program forked, or a second node of a camera it has on already, does
        // not turn a camera on.
        const auto sameProgram = [&](const CameraUseRecord& old) {
            return old.camera == use.camera && (use.program.empty() ? old.processId == use.processId
                                                                    : old.program == use.program);
        };
        if (std::any_of(uses_.begin(), uses_.end(), known) ||
            std::any_of(uses_.begin(), uses_.end(), sameProgram) ||
            std::any_of(pending_.begin(), pending_.end(),
                        [&](const PendingUse& p) { return sameUse(p.use, use); })) {
            continue;
        }
        // Counted from the use's begin, which tarqd may have learned of late.
        const auto waited = std::chrono::milliseconds(
            std::clamp<qint64>(nowMs - use.beganMs, 0, static_cast<qint64>(kLastingUse.count())));
        pending_.push_back({use, now + kLastingUse - waited});
    }
    if (!lastingTimer_.isActive()) {
        startLastingTimer();
    }
}

void CameraActivity::tellLastingUses() {
    const auto now = std::chrono::steady_clock::now();
    QStringList lines;
    std::erase_if(pending_, [&](const PendingUse& pending) {
        if (pending.due > now) {
            return false;
        }
        // Told only when that very use still goes on: a probe's open has ended by now.
        const bool goesOn = std::any_of(uses_.begin(), uses_.end(),
                                        [&](const auto& use) { return sameUse(use, pending.use); });
        const QString line =
            QString("%1 uses the camera %2.")
                .arg(programLabel(pending.use), QString::fromStdString(pending.use.camera));
        if (goesOn && !lines.contains(line)) {
            lines << line;
        }
        return true;
    });
    if (!lines.isEmpty() && view_ != nullptr) {
        view_->showTrayMessage("Camera on", lines.join('\n'));
    }
    startLastingTimer();
}

void CameraActivity::startLastingTimer() {
    if (pending_.empty()) {
        return;
    }
    const auto first =
        std::min_element(pending_.begin(), pending_.end(),
                         [](const PendingUse& a, const PendingUse& b) { return a.due < b.due; });
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(first->due - std::chrono::steady_clock::now());
    lastingTimer_.start(std::max(wait, std::chrono::milliseconds(0)));
}

void CameraActivity::setHistoryShown(bool shown) {
    historyShown_ = shown;
    if (shown) {
        historyTimer_.stop();
        readHistory();
    }
}

void CameraActivity::historyChanged() {
    if (historyShown_ && !historyTimer_.isActive()) {
        historyTimer_.start();
    }
}

void CameraActivity::readHistory() {
    if (view_ == nullptr) {
        return;
    }
    ControllerView::History history;
    history.ownUser = ownUser_;
    const std::optional<bool> offered = askOffered();
    if (!offered) {
        history.reading = ControllerView::History::Reading::unreadable;
    } else if (!*offered) {
        history.reading = ControllerView::History::Reading::notKept;
    } else if (auto events = readHistoryPage(device_, 0, kHistoryShown)) {
        history.events = std::move(*events);
    } else {
        history.reading = ControllerView::History::Reading::unreadable;
    }
    view_->showHistory(history);
}
