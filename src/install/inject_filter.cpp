#include "inject_filter.h"

#include <set>

#include "filter_list.h"
#include "inject_arguments.h"

namespace {

bool deviceMatches(const PresentDevice& device, const std::string& deviceName) {
    if (device.friendlyName && sameFilterName(*device.friendlyName, deviceName)) {
        return true;
    }
    return device.description && sameFilterName(*device.description, deviceName);
}

}  // namespace

bool injectFilter(const std::string& arguments, DeviceFilterStore& store, std::ostream& debugOut) {
    const std::vector<std::string> words = splitArguments(arguments);
    if (words.empty()) {
        return false;
    }
    const std::optional<InjectArguments> parsed = parseInjectArguments(words);
    if (!parsed) {
        debugOut << "InjectFilter - invalid arguments\n";
        return false;
    }
    const std::optional<std::vector<PresentDevice>> devices = store.presentDevices();
    if (!devices) {
        debugOut << "InjectFilter - error trying to inject filter\n";
        return false;
    }

    // One device may appear under several entries that share its lists; editing those
    // lists once per entry would insert the name more than once in a single call.
    std::set<std::string> edited;
    for (const PresentDevice& device : *devices) {
        if (!deviceMatches(device, parsed->deviceName) || !edited.insert(device.id).second) {
            continue;
        }
        FilterListReading reading = store.readFilterList(device.id, parsed->list);
        if (reading.outcome == FilterListReading::Outcome::failed) {
            // Taking an unreadable list for an empty one would write back a list without
            // the device's other filters.
            continue;
        }
        std::string list = reading.outcome == FilterListReading::Outcome::read
                               ? std::move(reading.bytes)
                               : std::string();
        if (!editFilterList(list, parsed->action, parsed->filterName, parsed->referenceName)) {
            continue;
        }
        // A failed write leaves the device as it is; the other devices are still tried.
        if (list.empty()) {
            store.removeFilterList(device.id, parsed->list);
        } else {
            store.writeFilterList(device.id, parsed->list, list);
        }
    }
    return true;
}
