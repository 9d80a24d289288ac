// InjectFilter with the Windows device store, on devices made for the test in the system's
// own device tree: the lists are the devices' registry values, read and written through the
// device setup interface, and checked here straight in the registry.

#include <gtest/gtest.h>
// <windows.h> must come first.
// clang-format off
#include <windows.h>
#include <setupapi.h>
// clang-format on

#include <algorithm>
#include <sstream>
#include <vector>

#include "device_filter_store.h"
#include "inject_filter.h"

namespace {

using Names = std::vector<std::wstring>;

// The image-device class; the devices are root-enumerated, with no driver.
constexpr GUID kImageClass = {
    0x6bdd1fc6, 0x810f, 0x11d0, {0xbe, 0xc7, 0x08, 0x00, 0x2b, 0xe2, 0x09, 0x2f}};

// Ends each name with a NUL and the list with one more, as REG_MULTI_SZ wants it: {A, B} becomes
// A, NUL, B, NUL, NUL, which is 5 characters or 10 bytes.
std::vector<BYTE> multiString(const Names& names) {
    std::wstring text;
    for (const std::wstring& name : names) {
        text += name;
        text.push_back(L'\0');
    }
    text.push_back(L'\0');
    const auto* bytes = reinterpret_cast<const BYTE*>(text.data());
    return {bytes, bytes + text.size() * sizeof(wchar_t)};
}

// Counts the closing NUL as part of the data, so "A" gives 4 bytes.
std::vector<BYTE> wideBytes(const std::wstring& text) {
    const auto* bytes = reinterpret_cast<const BYTE*>(text.c_str());
    return {bytes, bytes + (text.size() + 1) * sizeof(wchar_t)};
}

// Keeps only the low part of each character, so it suits the ASCII ids and camera names used here,
// not the filter names beyond ASCII.
std::string narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
}

// Equality covers the type as well as the bytes, so a list written back under another registry
// type counts as changed.
struct StoredValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> bytes;
    bool operator==(const StoredValue&) const = default;
};

// GoogleTest calls this to show a value when a comparison fails. Bytes are joined in pairs, low
// byte first, with NUL shown as a bar and characters beyond ASCII as a question mark: {tarq, A}
// prints as type 7, 16 bytes: tarq|A||. An odd last byte is counted but not shown.
void PrintTo(const StoredValue& value, std::ostream* out) {
    *out << "type " << value.type << ", " << value.bytes.size() << " bytes: ";
    for (std::size_t i = 0; i + 1 < value.bytes.size(); i += 2) {
        const wchar_t c = static_cast<wchar_t>(value.bytes[i] | (value.bytes[i + 1] << 8));
        *out << (c == 0 ? '|' : c < 128 ? static_cast<char>(c) : '?');
    }
}

StoredValue multiStringValue(const Names& names) {
    return {REG_MULTI_SZ, multiString(names)};
}

// Device ids of this run alone: two runs that generated ids under one name at once could
// both be given the same.
const std::wstring kEnumeratorName = L"CAMWARDEN_TEST_" + std::to_wstring(::GetCurrentProcessId());

// A present device made for the test, with no driver, removed again at destruction.
class TestDevice {
public:
    // Creates the device in an in-memory set, then registers it, which is what puts it in the
    // system's device tree. A failure is reported to the test and leaves registered_ false, so the
    // destructor does not try to remove a device that was never there.
    TestDevice(const std::wstring& description, const std::optional<std::wstring>& friendlyName) {
        list_ = ::SetupDiCreateDeviceInfoList(&kImageClass, nullptr);
        // The setup interface refuses the structure unless its size is filled in first.
        data_.cbSize = sizeof data_;
        if (list_ == INVALID_HANDLE_VALUE ||
            !::SetupDiCreateDeviceInfoW(list_, kEnumeratorName.c_str(), &kImageClass,
                                        description.c_str(), nullptr, DICD_GENERATE_ID, &data_) ||
            !::SetupDiRegisterDeviceInfo(list_, &data_, 0, nullptr, nullptr, nullptr)) {
            ADD_FAILURE() << "cannot make a test device, error " << ::GetLastError();
            return;
        }
        registered_ = true;
        // Without a friendly name the property is left unset, so such a device can be matched by
        // its description alone.
        if (friendlyName) {
            const std::vector<BYTE> name = wideBytes(*friendlyName);
            ::SetupDiSetDeviceRegistryPropertyW(list_, &data_, SPDRP_FRIENDLYNAME, name.data(),
                                                static_cast<DWORD>(name.size()));
        }
        // The generated instance id doubles as the device's path below the Enum key, which
        // openKey() relies on.
        wchar_t id[512] = {};
        ::SetupDiGetDeviceInstanceIdW(list_, &data_, id, 512, nullptr);
        id_ = id;
    }
    // Removal needs both the set and data_, so the set is destroyed last.
    ~TestDevice() {
        if (registered_) {
            ::SetupDiRemoveDevice(list_, &data_);
        }
        ::SetupDiDestroyDeviceInfoList(list_);
    }
    // A copy would remove the same device and destroy the same set a second time.
    TestDevice(const TestDevice&) = delete;
    TestDevice& operator=(const TestDevice&) = delete;

    std::string id() const { return narrow(id_); }

    // Writes straight to the registry, past the store under test, so a value of any type can be
    // put there, even one that is not a list.
    void plant(const wchar_t* list, const StoredValue& value) const {
        HKEY key = openKey();
        ASSERT_NE(key, nullptr);
        ASSERT_EQ(::RegSetValueExW(key, list, 0, value.type, value.bytes.data(),
                                   static_cast<DWORD>(value.bytes.size())),
                  ERROR_SUCCESS);
        ::RegCloseKey(key);
    }

    // The value as the registry holds it; nothing when there is none.
    std::optional<StoredValue> stored(const wchar_t* list) const {
        // A key that cannot be opened gives the same answer as a missing value.
        HKEY key = openKey();
        if (key == nullptr) {
            return std::nullopt;
        }
        StoredValue value;
        DWORD size = 0;
        std::optional<StoredValue> result;
        // The first query asks only for the type and size, the second fetches the data. A value
        // that exists with no bytes comes back as an empty StoredValue, not as nullopt; the check
        // for an emptied list depends on that difference.
        if (::RegQueryValueExW(key, list, nullptr, &value.type, nullptr, &size) == ERROR_SUCCESS) {
            value.bytes.resize(size);
            ::RegQueryValueExW(key, list, nullptr, &value.type, value.bytes.data(), &size);
            result = value;
        }
        ::RegCloseKey(key);
        return result;
    }

private:
    // Gives null when the key cannot be opened; otherwise the caller must close it.
    HKEY openKey() const {
        HKEY key = nullptr;
        const std::wstring path = LR"(SYSTEM\CurrentControlSet\Enum\)" + id_;
        ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
        return key;
    }

    HDEVINFO list_ = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA data_{};
    bool registered_ = false;
    std::wstring id_;
};

// A device name of this run alone, so that no other device on the machine is touched.
const std::wstring kCameraName =
    L"Camwarden Test Camera " + std::to_wstring(::GetCurrentProcessId());

std::wstring lowered(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(), ::towlower);
    return text;
}

// The argument string that names the test camera, then the rest.
std::string forTestCamera(const char* rest) {
    // The quotes keep a name with spaces together as one argument: for process 42 and the rest
    // "tarq" the result is "Camwarden Test Camera 42" in quotes, a space, then tarq.
    std::string arguments = "\"";
    arguments += narrow(kCameraName);
    arguments += "\" ";
    arguments += rest;
    return arguments;
}

// Returns what injectFilter returned, and also fails the test if anything was written to the debug
// stream.
bool inject(DeviceFilterStore& store, const std::string& arguments) {
    std::ostringstream debug;
    const bool valid = injectFilter(arguments, store, debug);
    EXPECT_EQ(debug.str(), "");
    return valid;
}

TEST(SetupDeviceFilterStore, ListsPresentDevicesWithTheirNames) {
    // The store is made before the device and kept after its removal, so the device can appear and
    // vanish only if each call reads the present devices anew.
    const std::unique_ptr<DeviceFilterStore> store = makeDeviceFilterStore();
    std::string id;
    {
        TestDevice device(L"Imaging test device", kCameraName);
        id = device.id();
        const auto devices = store->presentDevices();
        ASSERT_TRUE(devices.has_value());
        const auto found = std::find_if(devices->begin(), devices->end(),
                                        [&](const PresentDevice& d) { return d.id == id; });
        ASSERT_NE(found, devices->end()) << id << " is not listed";
        EXPECT_EQ(found->friendlyName, narrow(kCameraName));
        EXPECT_EQ(found->description, "Imaging test device");
    }
    // The destructor has removed the device by now, so its id must be gone from a new listing.
    const auto devices = store->presentDevices();
    ASSERT_TRUE(devices.has_value());
    EXPECT_TRUE(std::none_of(devices->begin(), devices->end(),
                             [&](const PresentDevice& d) { return d.id == id; }));
}

TEST(SetupDeviceFilterStore, PutsTheFilterFirstOnEveryMatchingDeviceAndNowhereElse) {
    // Each name takes 19 characters and a NUL, so 40 of them and the final NUL make 801
    // characters, or 1602 bytes, well past the 512 of the case that uses it.
    const Names longList(40, L"SomeOtherFilterName");
    Names longListAfter{L"tarq"};
    longListAfter.insert(longListAfter.end(), longList.begin(), longList.end());
    const struct {
        const char* name;
        std::wstring description;
        std::optional<std::wstring> friendlyName;
        // nullopt here means that nothing is planted; in the field below it would mean that no
        // value may exist.
        std::optional<StoredValue> before;
        std::optional<StoredValue> after;
    } cases[] = {
        {"no list yet", L"Imaging device", kCameraName, std::nullopt, multiStringValue({L"tarq"})},
        {"friendly name in other letter case", L"Imaging device", lowered(kCameraName),
         multiStringValue({L"A", L"B"}), multiStringValue({L"tarq", L"A", L"B"})},
        {"description only", kCameraName, std::nullopt, multiStringValue({L"A"}),
         multiStringValue({L"tarq", L"A"})},
        {"description when the friendly name differs", kCameraName, L"Another Camera",
         multiStringValue({L"A"}), multiStringValue({L"tarq", L"A"})},
        {"a list longer than 512 bytes is read whole", L"Imaging device", kCameraName,
         multiStringValue(longList), multiStringValue(longListAfter)},
        {"names beyond ASCII survive", L"Imaging device", kCameraName,
         multiStringValue({L"Überfilter", L"カメラ"}),
         multiStringValue({L"tarq", L"Überfilter", L"カメラ"})},
        {"another device", L"Imaging device", L"Another Camera", multiStringValue({L"A", L"B"}),
         multiStringValue({L"A", L"B"})},
        // Not a list the system reads: left as it is rather than replaced.
        {"a plain string", L"Imaging device", kCameraName, StoredValue{REG_SZ, wideBytes(L"A")},
         StoredValue{REG_SZ, wideBytes(L"A")}},
        {"binary data", L"Imaging device", kCameraName, StoredValue{REG_BINARY, {1, 2, 3}},
         StoredValue{REG_BINARY, {1, 2, 3}}},
    };
    // All the devices must exist at once, because a single call has to change the matching ones
    // and pass over the others. They are held by pointer since a TestDevice cannot be copied or
    // moved.
    std::vector<std::unique_ptr<TestDevice>> devices;
    for (const auto& c : cases) {
        devices.push_back(std::make_unique<TestDevice>(c.description, c.friendlyName));
        if (c.before) {
            devices.back()->plant(L"UpperFilters", *c.before);
        }
    }

    const std::unique_ptr<DeviceFilterStore> store = makeDeviceFilterStore();
    // Expected to return true, and to write no debug text, even though two matching devices hold
    // values that are not lists.
    EXPECT_TRUE(inject(*store, forTestCamera("tarq")));

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(devices[i]->stored(L"UpperFilters"), cases[i].after);
        // Without -lower, no device may gain a lower list.
        EXPECT_EQ(devices[i]->stored(L"LowerFilters"), std::nullopt);
    }
}

TEST(SetupDeviceFilterStore, RemovesOneOccurrenceAndDeletesAnEmptiedList) {
    TestDevice twice(L"Imaging device", kCameraName);
    // Only the first tarq goes, so the order of the rest shows which one was taken: {A, tarq, B,
    // tarq} becomes {A, B, tarq}.
    twice.plant(L"UpperFilters", multiStringValue({L"A", L"tarq", L"B", L"tarq"}));
    TestDevice only(L"Imaging device", kCameraName);
    // Written in capitals to show that the removal ignores letter case; as the sole name, it
    // leaves the list empty.
    only.plant(L"UpperFilters", multiStringValue({L"TARQ"}));
    TestDevice lower(L"Imaging device", kCameraName);
    lower.plant(L"LowerFilters", multiStringValue({L"tarq", L"C"}));
    lower.plant(L"UpperFilters", multiStringValue({L"tarq"}));

    const std::unique_ptr<DeviceFilterStore> store = makeDeviceFilterStore();
    EXPECT_TRUE(inject(*store, forTestCamera("-remove tarq")));
    // Only the last device has a lower list. The other two have none to remove from, and the call
    // must still return true.
    EXPECT_TRUE(inject(*store, forTestCamera("-lower -remove tarq")));

    // These checks come before the emptied list because GTEST_SKIP leaves the test at once.
    EXPECT_EQ(twice.stored(L"UpperFilters"), multiStringValue({L"A", L"B", L"tarq"}));
    EXPECT_EQ(lower.stored(L"LowerFilters"), multiStringValue({L"C"}));
    const std::optional<StoredValue> emptied = only.stored(L"UpperFilters");
    if (emptied && emptied->bytes.empty()) {
        GTEST_SKIP() << "wine stores an empty value where Windows deletes the property";
    }
    EXPECT_EQ(emptied, std::nullopt);
}

TEST(SetupDeviceFilterStore, TheInstallationLeavesTarqOnceAndFirstOnAUsbVideoDevice) {
    const std::unique_ptr<DeviceFilterStore> store = makeDeviceFilterStore();
    const auto present = store->presentDevices();
    ASSERT_TRUE(present.has_value());
    for (const PresentDevice& device : *present) {
        // This test uses a fixed name instead of one of its own run, so a real camera with that
        // name would have its filters changed too. The check must come before the test device is
        // made, which would match as well.
        if (device.friendlyName == "USB Video Device" || device.description == "USB Video Device") {
            GTEST_SKIP() << "this machine has a camera of its own, which the test must not touch";
        }
    }
    TestDevice camera(L"USB Video Device", std::nullopt);
    camera.plant(L"UpperFilters", multiStringValue({L"tarq", L"A", L"tarq", L"tarq"}));

    // The calls the first-run installation makes.
    for (int i = 0; i < 6; ++i) {
        // The list holds tarq three times, and each call takes one: {tarq, A, tarq, tarq}, {A,
        // tarq, tarq}, {A, tarq}, {A}. The last three calls find nothing to remove and must return
        // true all the same.
        EXPECT_TRUE(inject(*store, "\"USB Video Device\" -remove tarq"));
    }
    // Adding after the removals puts the one remaining tarq in front of A.
    EXPECT_TRUE(inject(*store, "\"USB Video Device\" tarq"));

    EXPECT_EQ(camera.stored(L"UpperFilters"), multiStringValue({L"tarq", L"A"}));
}

TEST(SetupDeviceFilterStore, DevicesThatAreNotThereCannotBeReadOrWritten) {
    const std::unique_ptr<DeviceFilterStore> store = makeDeviceFilterStore();
    // One id is empty, the other well formed but naming no device: the test devices' enumerator
    // name always ends in a process id, so none can have it.
    for (const std::string id : {"", R"(ROOT\CAMWARDEN_TEST\NOT_THERE)"}) {
        SCOPED_TRACE(id);
        // The outcome must be failed, so that a missing device is not mistaken for one that merely
        // has no list.
        EXPECT_EQ(store->readFilterList(id, FilterListKind::upper).outcome,
                  FilterListReading::Outcome::failed);
        // The length is given because the literal would otherwise stop at its first NUL; the three
        // bytes are the name A, its NUL and the NUL that ends the list.
        EXPECT_FALSE(store->writeFilterList(id, FilterListKind::upper, std::string("A\0\0", 3)));
        EXPECT_FALSE(store->removeFilterList(id, FilterListKind::upper));
    }
}

}  // namespace
