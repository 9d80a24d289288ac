// Devices and filter lists on Windows: the present devices of every class from the device
// setup interface, and each device's UpperFilters or LowerFilters property, a REG_MULTI_SZ
// of UTF-16 names. Across the interface the lists are the same multi-strings in UTF-8.

// <windows.h> must come first.
// clang-format off
#include <windows.h>
#include <setupapi.h>
// clang-format on

#include <cstring>
#include <vector>

#include "device_filter_store.h"
#include "win32_text.h"

namespace {

// Lets a unique_ptr own a device information set, so every early return in the functions below
// still destroys it. unique_ptr doesn't call the deleter for a null pointer, which is why
// ownedList must turn the failure value into null first.
struct DeviceListCloser {
    void operator()(HDEVINFO list) const { ::SetupDiDestroyDeviceInfoList(list); }
};
using DeviceList = std::unique_ptr<std::remove_pointer_t<HDEVINFO>, DeviceListCloser>;

// SetupAPI reports failure as INVALID_HANDLE_VALUE, which isn't null. Without this mapping a
// failed call would look like a valid list in the callers' null tests, and the closer would run on
// it.
DeviceList ownedList(HDEVINFO list) {
    return DeviceList(list == INVALID_HANDLE_VALUE ? nullptr : list);
}

DWORD propertyOf(FilterListKind list) {
    return list == FilterListKind::upper ? SPDRP_UPPERFILTERS : SPDRP_LOWERFILTERS;
}

struct PropertyValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> bytes;
};

// One device property read whole, however long. Nothing when it cannot be read; the error
// is then the system's, ERROR_INVALID_DATA for a property the device does not have.
std::optional<PropertyValue> readProperty(HDEVINFO list, SP_DEVINFO_DATA& device, DWORD property,
                                          DWORD& error) {
    // Starts with a 512-byte buffer and grows it to the size the system asks for. A 700-byte value
    // fails the first round with required = 700 and is read in the second. If it still doesn't fit
    // after four rounds, error stays ERROR_INSUFFICIENT_BUFFER, which readFilterList reports as
    // failed, not absent.
    PropertyValue value;
    DWORD size = 512;
    // A few rounds: the value may grow between asking its size and reading it.
    for (int round = 0; round < 4; ++round) {
        value.bytes.assign(size, 0);
        DWORD required = 0;
        if (::SetupDiGetDeviceRegistryPropertyW(list, &device, property, &value.type,
                                                value.bytes.data(), size, &required)) {
            // Cuts the zero padding off: a 40-byte value read into the 512-byte buffer leaves 40
            // bytes, so the size of bytes is the length of the value.
            value.bytes.resize(std::min(required, size));
            return value;
        }
        error = ::GetLastError();
        // Another round only makes sense when the buffer was too small and the system named a
        // larger size; any other error is final.
        if (error != ERROR_INSUFFICIENT_BUFFER || required <= size) {
            return std::nullopt;
        }
        size = required;
    }
    return std::nullopt;
}

// UTF-16 bytes as UTF-8; nothing when they are not whole, valid UTF-16.
std::optional<std::string> utf8FromWideBytes(const std::vector<BYTE>& bytes) {
    // A UTF-16 unit takes two bytes here, so a value of, say, 7 bytes ends in half a unit and is
    // refused rather than cut short.
    if (bytes.size() % sizeof(wchar_t) != 0) {
        return std::nullopt;
    }
    // The length comes from the byte count, not from the first NUL, so the NULs between and after
    // the names of a multi-string are carried along.
    std::wstring wide(bytes.size() / sizeof(wchar_t), L'\0');
    std::memcpy(wide.data(), bytes.data(), bytes.size());
    return utf8FromWide(wide);
}

// A device name property (friendly name, description) without its closing NULs.
std::optional<std::string> readName(HDEVINFO list, SP_DEVINFO_DATA& device, DWORD property) {
    DWORD error = 0;
    const std::optional<PropertyValue> value = readProperty(list, device, property, error);
    if (!value || value->type != REG_SZ) {
        return std::nullopt;
    }
    std::optional<std::string> name = utf8FromWideBytes(value->bytes);
    // Removes however many NULs the value was stored with. A value of nothing but NULs gives an
    // empty name, not a missing one.
    while (name && !name->empty() && name->back() == '\0') {
        name->pop_back();
    }
    return name;
}

std::optional<std::string> instanceId(HDEVINFO list, SP_DEVINFO_DATA& device) {
    std::wstring id(200, L'\0');
    DWORD required = 0;
    if (!::SetupDiGetDeviceInstanceIdW(list, &device, id.data(), static_cast<DWORD>(id.size()),
                                       &required)) {
        // A second attempt is made only when the id didn't fit; required then holds the length to
        // allocate, closing NUL included.
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || required <= id.size()) {
            return std::nullopt;
        }
        id.assign(required, L'\0');
        if (!::SetupDiGetDeviceInstanceIdW(list, &device, id.data(), static_cast<DWORD>(id.size()),
                                           &required)) {
            return std::nullopt;
        }
    }
    // The buffer is longer than the id and filled with NULs, so it is cut at the first one;
    // otherwise the padding would become part of the id.
    id.resize(std::wcslen(id.c_str()));
    return utf8FromWide(id);
}

// One device, found again by its instance id.
struct OpenedDevice {
    // data refers to an element of this list and is only usable while the list exists, so the two
    // are kept and moved together.
    DeviceList list;
    SP_DEVINFO_DATA data{};
};

std::optional<OpenedDevice> openDevice(const std::string& deviceId) {
    const std::optional<std::wstring> id = wideFromUtf8(deviceId);
    if (!id || id->empty()) {
        return std::nullopt;
    }
    // Begins with an empty set that belongs to no class; SetupDiOpenDeviceInfoW then adds the one
    // device to it and fills in data.
    OpenedDevice device{ownedList(::SetupDiCreateDeviceInfoList(nullptr, nullptr)), {}};
    // SetupAPI checks cbSize to recognise the structure's layout, so it must be set before the
    // call.
    device.data.cbSize = sizeof device.data;
    if (!device.list ||
        !::SetupDiOpenDeviceInfoW(device.list.get(), id->c_str(), nullptr, 0, &device.data)) {
        return std::nullopt;
    }
    return device;
}

// Holds no state: each device call opens the device anew from its id and releases it on return, so
// no handle outlives a call.
class SetupDeviceFilterStore final : public DeviceFilterStore {
public:
    std::optional<std::vector<PresentDevice>> presentDevices() override {
        const DeviceList list = ownedList(
            ::SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES));
        // Nothing is returned when the enumeration can't start, which callers can tell apart from
        // an empty vector.
        if (!list) {
            return std::nullopt;
        }
        std::vector<PresentDevice> devices;
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        for (DWORD index = 0; ::SetupDiEnumDeviceInfo(list.get(), index, &device); ++index) {
            std::optional<std::string> id = instanceId(list.get(), device);
            // The id is what the other methods use to find the device again, so a device without a
            // readable one is left out. A missing friendly name or description doesn't exclude it.
            if (!id) {
                continue;
            }
            // The kernel driver's name is a Linux matter; Windows matches by name.
            devices.push_back({std::move(*id), readName(list.get(), device, SPDRP_FRIENDLYNAME),
                               readName(list.get(), device, SPDRP_DEVICEDESC), std::nullopt});
        }
        return devices;
    }

    FilterListReading readFilterList(const std::string& deviceId, FilterListKind list) override {
        std::optional<OpenedDevice> device = openDevice(deviceId);
        if (!device) {
            return {FilterListReading::Outcome::failed, {}};
        }
        DWORD error = 0;
        const std::optional<PropertyValue> value =
            readProperty(device->list.get(), device->data, propertyOf(list), error);
        if (!value) {
            // Only a device that was opened and lacks the property counts as absent. A device that
            // can't be opened, or another read error, is failed, so it isn't mistaken for a device
            // without filters.
            return {error == ERROR_INVALID_DATA ? FilterListReading::Outcome::absent
                                                : FilterListReading::Outcome::failed,
                    {}};
        }
        // Anything but a list of names the system would read is left as it is.
        std::optional<std::string> bytes =
            value->type == REG_MULTI_SZ ? utf8FromWideBytes(value->bytes) : std::nullopt;
        if (!bytes) {
            return {FilterListReading::Outcome::failed, {}};
        }
        return {FilterListReading::Outcome::read, std::move(*bytes)};
    }

    bool writeFilterList(const std::string& deviceId, FilterListKind list,
                         const std::string& bytes) override {
        std::optional<OpenedDevice> device = openDevice(deviceId);
        const std::optional<std::wstring> wide = wideFromUtf8(bytes);
        // Empty data is refused because passing none would delete the property; that is left to
        // removeFilterList. An empty list of a single NUL still passes, as one UTF-16 unit.
        if (!device || !wide || wide->empty()) {
            return false;
        }
        return ::SetupDiSetDeviceRegistryPropertyW(
                   device->list.get(), &device->data, propertyOf(list),
                   reinterpret_cast<const BYTE*>(wide->data()),
                   static_cast<DWORD>(wide->size() * sizeof(wchar_t))) != FALSE;
    }

    bool removeFilterList(const std::string& deviceId, FilterListKind list) override {
        std::optional<OpenedDevice> device = openDevice(deviceId);
        if (!device) {
            return false;
        }
        // No data deletes the property.
        if (::SetupDiSetDeviceRegistryPropertyW(device->list.get(), &device->data, propertyOf(list),
                                                nullptr, 0)) {
            return true;
        }
        // The deletion also counts as done when the property isn't there afterwards, so removing a
        // list that doesn't exist succeeds.
        return readFilterList(deviceId, list).outcome == FilterListReading::Outcome::absent;
    }

    // The class-wide rule lives in the driver's own part of the registry, beside where the
    // Linux side keeps it in a file: HKLM\SOFTWARE\Tarq\Drivers\<driver>, value
    // UpperFilters or LowerFilters.
    FilterListReading readDriverFilterList(const std::string& driver,
                                           FilterListKind list) override {
        const std::optional<std::wstring> key = driverKey(driver);
        if (!key) {
            return {FilterListReading::Outcome::failed, {}};
        }
        const std::wstring value = valueName(list);
        DWORD type = 0;
        DWORD size = 0;
        // The first call passes no buffer and only asks for the size. A missing key and a missing
        // value both give ERROR_FILE_NOT_FOUND, so either one means there is no list.
        LSTATUS status = ::RegGetValueW(HKEY_LOCAL_MACHINE, key->c_str(), value.c_str(), RRF_RT_ANY,
                                        &type, nullptr, &size);
        if (status == ERROR_FILE_NOT_FOUND) {
            return {FilterListReading::Outcome::absent, {}};
        }
        std::vector<BYTE> bytes(size);
        status = ::RegGetValueW(HKEY_LOCAL_MACHINE, key->c_str(), value.c_str(), RRF_RT_ANY, &type,
                                bytes.data(), &size);
        // The second call sets size to what it actually returned, which can be less than the first
        // call announced. If the value grew in between, the call fails and the reading is reported
        // as failed.
        bytes.resize(size);
        std::optional<std::string> text = status == ERROR_SUCCESS && type == REG_MULTI_SZ
                                              ? utf8FromWideBytes(bytes)
                                              : std::nullopt;
        if (!text) {
            return {FilterListReading::Outcome::failed, {}};
        }
        return {FilterListReading::Outcome::read, std::move(*text)};
    }

    bool writeDriverFilterList(const std::string& driver, FilterListKind list,
                               const std::string& bytes, std::string& error) override {
        const std::optional<std::wstring> key = driverKey(driver);
        const std::optional<std::wstring> wide = wideFromUtf8(bytes);
        if (!key || !wide || wide->empty()) {
            error = "the list or the driver's name is not valid text";
            return false;
        }
        HKEY opened = nullptr;
        // Opens the key or creates it, with any missing parents, so the first write for a driver
        // needs no preparation.
        LSTATUS status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key->c_str(), 0, nullptr, 0,
                                           KEY_SET_VALUE, nullptr, &opened, nullptr);
        if (status == ERROR_SUCCESS) {
            // The result goes into the same status, so the check below reports a failure of either
            // step. Registry functions return their error code directly instead of through
            // GetLastError.
            status = ::RegSetValueExW(opened, valueName(list).c_str(), 0, REG_MULTI_SZ,
                                      reinterpret_cast<const BYTE*>(wide->data()),
                                      static_cast<DWORD>(wide->size() * sizeof(wchar_t)));
            ::RegCloseKey(opened);
        }
        if (status != ERROR_SUCCESS) {
            error = systemErrorText(static_cast<DWORD>(status));
            return false;
        }
        return true;
    }

private:
    static std::optional<std::wstring> driverKey(const std::string& driver) {
        const std::optional<std::wstring> name = wideFromUtf8(driver);
        // A backslash separates registry keys, so a name like "a\b" would land in a nested key
        // instead of one key per driver.
        if (!name || name->empty() || name->find(L'\\') != std::wstring::npos) {
            return std::nullopt;
        }
        return L"SOFTWARE\\Tarq\\Drivers\\" + *name;
    }

    // The wide forms of the names filterListName returns; reading and writing both take the name
    // from here, so they address the same value.
    static std::wstring valueName(FilterListKind list) {
        return list == FilterListKind::upper ? L"UpperFilters" : L"LowerFilters";
    }
};

}  // namespace

std::unique_ptr<DeviceFilterStore> makeDeviceFilterStore() {
    return std::make_unique<SetupDeviceFilterStore>();
}
