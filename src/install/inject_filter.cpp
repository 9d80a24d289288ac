#include "inject_filter.h"

#include <set>

#include "filter_list.h"
#include "inject_arguments.h"

bool deviceAnswersTo(const PresentDevice& device, const std::string& deviceName) {
    if (device.friendlyName && sameFilterName(*device.friendlyName, deviceName)) {
        return true;
    }
    if (device.description && sameFilterName(*device.description, deviceName)) {
        return true;
    }
    // Real cameras carry their maker's names ("Integrated Camera: Integrated C"); the
    // class name is what Windows shows for every one of them.
    return sameFilterName(deviceName, kUsbVideoClassName) && device.driver &&
           *device.driver == kUsbVideoClassDriver;
}

bool putFilterFirstForDriver(DeviceFilterStore& store, const std::string& driver,
                             FilterListKind list, const std::string& filterName,
                             std::string& error) {
    FilterListReading reading = store.readDriverFilterList(driver, list);
    if (reading.outcome == FilterListReading::Outcome::failed) {
        error = "The class-wide filter list of " + driver + " cannot be read.";
        return false;
    }
    const std::string before =
        reading.outcome == FilterListReading::Outcome::read ? reading.bytes : std::string();
    std::string edited = before;
    while (editFilterList(edited, FilterAction::remove, filterName, filterName)) {
    }
    editFilterList(edited, FilterAction::first, filterName, {});
    if (reading.outcome == FilterListReading::Outcome::read && edited == before) {
        return true;
    }
    return store.writeDriverFilterList(driver, list, edited, error);
}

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
        if (!deviceAnswersTo(device, parsed->deviceName) || !edited.insert(device.id).second) {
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
