/*
 * Counts the driver's entries, then reads them by position and hands each usable one to a
 * callback, which may use the same device and buffer. One allowance of waiting, lent to the device
 * meanwhile, is drawn down by the callback's exchanges too. The result starts as Failed, so an
 * early return after a failure needs no marking.
 */
#include "driver_list.h"

#include <algorithm>

#include "filter_exchange.h"

namespace {

// Lends the walk's allowance to the device while the walk runs.
class SharedAllowance {
public:
    SharedAllowance(ControlDevice& device, WaitAllowance& allowance)
        : device_(device), previous_(device.sharedAllowance()) {
        device_.shareAllowance(&allowance);
    }
    ~SharedAllowance() { device_.shareAllowance(previous_); }
    SharedAllowance(const SharedAllowance&) = delete;
    SharedAllowance& operator=(const SharedAllowance&) = delete;

private:
    ControlDevice& device_;
    WaitAllowance* previous_;
};

}  // namespace

ListWalk walkDriverList(ControlDevice& device, PacketBuffer& buffer,
                        const std::function<void(const ListedProcess&)>& onEntry) {
    ListWalk walk;
    WaitAllowance allowance(device.timeout());
    // Declared after allowance, so it is destroyed first and the device never keeps a pointer to
    // an allowance that is gone.
    const SharedAllowance shared(device, allowance);

    switch (exchangeWithDriver(device, buffer, CountEntries, 0, 0)) {
        case ExchangeOutcome::Done:
            break;
        case ExchangeOutcome::Refused:
            walk.end = ListWalk::End::CountRefused;
            return walk;
        case ExchangeOutcome::Failed:
        case ExchangeOutcome::NoDevice:
            return walk;
    }
    walk.counted = true;
    walk.entryCount = std::min(buffer.packet.result, kMaxListedProcesses);

    std::uint32_t refusalsInARow = 0;
    for (std::uint32_t i = 0; i < walk.entryCount; ++i) {
        const ExchangeOutcome read = exchangeWithDriver(device, buffer, ReadEntry, 0, i);
        if (read != ExchangeOutcome::Done && read != ExchangeOutcome::Refused) {
            return walk;
        }
        // A refused position counts as reached too; a failure at index 3 leaves this at 3, for
        // positions 0 to 2.
        walk.reached = i + 1;
        const auto processId = static_cast<std::int32_t>(buffer.packet.result);
        if (read == ExchangeOutcome::Refused || processId <= 0) {
            if (++refusalsInARow == kMaxReadRefusalsInARow) {
                walk.end = ListWalk::End::Shrunk;
                return walk;
            }
            continue;
        }
        refusalsInARow = 0;
        // Taken before onEntry: its verdicts overwrite the buffer.
        onEntry({i, processId, buffer.packet.requestCount, answerProgramPath(buffer)});
        // onEntry returns nothing, so a closed device is how its failed exchange shows here.
        if (!device.isOpen()) {
            return walk;  // a verdict went unanswered or out of step
        }
    }
    walk.end = ListWalk::End::Done;
    return walk;
}
