#pragma once

// The cameras' activity as the controller follows it: the uses, read from the driver whenever
// it tells that they changed and shown through the view, a camera that a program keeps on for
// a second told in a balloon (a shorter use is an enumerating program's probe, not worth a
// word), and the history, read while the window shows it. Everything runs on the controller's
// thread; the driver is asked on the watch's connection, whose exchanges are brief.

#include <QTimer>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "control_device.h"
#include "controller_view.h"
#include "driver_activity.h"
#include "filter_packet.h"

// A use shorter than this is not told in a balloon.
inline constexpr std::chrono::milliseconds kLastingUse{1000};
// The newest events the History tab lists.
inline constexpr std::size_t kHistoryShown = 1000;
// Events that come in a burst have the history read once: a read walks a thousand events, so
// a flood of opens and closes makes it at most twice a second.
inline constexpr std::chrono::milliseconds kHistoryRereadDelay{500};

class CameraActivity {
public:
    // view may be null: nothing is shown then. ownUser: as in ControllerSystem.
    CameraActivity(ControlDevice& device, ControllerView* view,
                   std::optional<std::uint32_t> ownUser);
    CameraActivity(const CameraActivity&) = delete;
    CameraActivity& operator=(const CameraActivity&) = delete;

    // Reads the uses and shows them; a driver that refuses CountUses offers no activity. The
    // history, when shown, is read again soon after.
    void readUses();
    // The driver went or refuses us: nothing is shown in use until it answers again, and
    // whether it offers activity is asked anew.
    void driverGone();
    // The History tab was shown (it is read at once) or hidden.
    void setHistoryShown(bool shown);
    // Something the history keeps happened (a request, a verdict): read it again soon, when
    // shown.
    void historyChanged();
    void readHistory();

    std::optional<bool> offered() const { return offered_; }

private:
    struct PendingUse {
        CameraUseRecord use;
        std::chrono::steady_clock::time_point due;
    };
    // Whether the driver offers activity, asked when not known yet; none when it did not say.
    std::optional<bool> askOffered();
    void show(bool activityOffered);
    void noteNewUses(const std::vector<CameraUseRecord>& uses);
    void tellLastingUses();
    // For the first pending use's due time.
    void startLastingTimer();

    ControlDevice& device_;
    ControllerView* view_;
    std::optional<std::uint32_t> ownUser_;
    std::unique_ptr<PacketBuffer> buffer_;
    std::optional<bool> offered_;
    // The uses were read once: uses that appear after that are news.
    bool usesRead_ = false;
    std::vector<CameraUseRecord> uses_;
    std::vector<PendingUse> pending_;
    QTimer lastingTimer_;
    bool historyShown_ = false;
    QTimer historyTimer_;
};
