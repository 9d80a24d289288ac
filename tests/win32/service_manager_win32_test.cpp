// The kernel service through the system's Service Control Manager, on a service name of
// the test's own that is deleted again afterwards.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "driver_installer.h"
#include "installation_texts.h"
#include "service_manager.h"
#include "win32_text.h"

namespace {

// Widens char by char without decoding, so it is right for ASCII text only. The service names
// passed in here are ASCII.
std::wstring wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// Deletes the service, if there is one, when the test ends.
class ServiceRemover {
public:
    explicit ServiceRemover(std::string name) : name_(std::move(name)) {}
    // Runs at the end of the scope, also when a failed ASSERT returns from the test early. Without
    // rights to the manager it gives up silently, since a destructor has no good way to report it.
    ~ServiceRemover() {
        const SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (manager == nullptr) {
            return;
        }
        // Opening gives null when no such service exists, so a test that stopped before creating
        // one ends without further ado. DELETE is the one right that DeleteService needs.
        if (const SC_HANDLE service = ::OpenServiceW(manager, wide(name_).c_str(), DELETE)) {
            ::DeleteService(service);
            ::CloseServiceHandle(service);
        }
        ::CloseServiceHandle(manager);
    }

private:
    std::string name_;
};

// What a test compares of a service's configuration. The defaulted comparison covers every field,
// so a field added here is checked at once, but PrintTo must be extended by hand to show it.
struct ServiceSettings {
    DWORD type = 0;
    DWORD start = 0;
    DWORD errorControl = 0;
    std::wstring binary;
    std::wstring displayName;
    bool operator==(const ServiceSettings&) const = default;
};

// GoogleTest finds this overload through the argument's namespace and uses it in failure messages.
// The wide strings are narrowed char by char, which keeps ASCII readable.
void PrintTo(const ServiceSettings& s, std::ostream* out) {
    *out << "type " << s.type << ", start " << s.start << ", error control " << s.errorControl
         << ", binary " << std::string(s.binary.begin(), s.binary.end()) << ", name "
         << std::string(s.displayName.begin(), s.displayName.end());
}

// Reads the configuration straight from the system rather than through ServiceManager, so the
// tests do not check that class against itself. The result is empty when the manager or the
// service cannot be opened or the query fails.
std::optional<ServiceSettings> settingsOf(const std::string& name) {
    const SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    const SC_HANDLE service =
        manager ? ::OpenServiceW(manager, wide(name).c_str(), SERVICE_QUERY_CONFIG) : nullptr;
    std::optional<ServiceSettings> settings;
    DWORD size = 0;
    if (service != nullptr) {
        ::QueryServiceConfigW(service, nullptr, 0, &size);
        // The call above passes no buffer, so it fails and leaves the needed byte count in size.
        // The block must be larger than the struct, because the system puts the strings behind it
        // in the same buffer.
        std::vector<BYTE> bytes(size);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(bytes.data());
        if (::QueryServiceConfigW(service, config, size, &size)) {
            // The two string pointers lead into bytes, which dies with this block. The wstring
            // fields take copies, so the result outlives it.
            settings =
                ServiceSettings{config->dwServiceType, config->dwStartType, config->dwErrorControl,
                                config->lpBinaryPathName, config->lpDisplayName};
        }
        ::CloseServiceHandle(service);
    }
    if (manager != nullptr) {
        ::CloseServiceHandle(manager);
    }
    return settings;
}

// False also covers a service that is not there or may not be queried. One that is still starting
// or stopping does not count as running either.
bool isRunning(const wchar_t* name) {
    const SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    const SC_HANDLE service =
        manager ? ::OpenServiceW(manager, name, SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS status{};
    const bool running = service != nullptr && ::QueryServiceStatus(service, &status) &&
                         status.dwCurrentState == SERVICE_RUNNING;
    if (service != nullptr) {
        ::CloseServiceHandle(service);
    }
    if (manager != nullptr) {
        ::CloseServiceHandle(manager);
    }
    return running;
}

// One of the system's services that runs here; null when none of those looked for does.
const wchar_t* runningSystemService() {
    // The first match wins. The candidates are string literals, so the returned pointer stays
    // valid after this function ends.
    for (const wchar_t* candidate : {L"PlugPlay", L"RpcSs", L"MountMgr", L"Winmgmt"}) {
        if (isRunning(candidate)) {
            return candidate;
        }
    }
    return nullptr;
}

TEST(ScmServiceManager, CreatesAnAutomaticKernelDriverServiceThatNamesTheDriverFile) {
    // The process id keeps test processes that run at the same time from sharing one service.
    const std::string name = "camwarden_test_" + std::to_string(::GetCurrentProcessId());
    // Declared before the ServiceManager, so it is destroyed after it and the deletion comes last.
    const ServiceRemover remover(name);
    const std::unique_ptr<ServiceManager> services = makeServiceManager();
    ServiceFailure failure;
    ASSERT_TRUE(services->open(failure)) << failure.reason;
    // The name must be free at the start, otherwise the checks below could pass on a service left
    // over from elsewhere.
    ASSERT_EQ(services->serviceState(name, failure), ServiceState::missing) << failure.reason;

    ASSERT_TRUE(services->createService({name, "Tarq Protector", driverFilePath()}, failure))
        << failure.reason;

    EXPECT_EQ(services->serviceState(name, failure), ServiceState::present);
    // Starts as true so that the false expected below proves that enableService wrote it.
    bool changed = true;
    EXPECT_TRUE(services->enableService(name, failure, changed)) << failure.reason;
    EXPECT_FALSE(changed);  // created to start automatically
    EXPECT_EQ(settingsOf(name),
              (ServiceSettings{SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                               LR"(C:\dev\drivers\tarq.sys)", L"Tarq Protector"}));
    // A second creation of the same name fails: the first one stays as it is.
    EXPECT_FALSE(services->createService({name, "Other", "C:\\other.sys"}, failure));
    EXPECT_FALSE(failure.reason.empty());
    // Its driver file is not there, so the service cannot start.
    EXPECT_FALSE(services->startService(name, failure));
}

// Windows itself refuses to start a running service, with ERROR_SERVICE_ALREADY_RUNNING. The
// manager has to report that case as success, because the wanted state is reached.
TEST(ScmServiceManager, StartingAServiceThatRunsAlreadySucceeds) {
    const wchar_t* running = runningSystemService();
    if (running == nullptr) {
        GTEST_SKIP() << "none of the services looked for runs here";
    }
    const std::unique_ptr<ServiceManager> services = makeServiceManager();
    ServiceFailure failure;
    ASSERT_TRUE(services->open(failure)) << failure.reason;
    EXPECT_TRUE(
        services->startService(std::string(running, running + std::wcslen(running)), failure))
        << failure.reason;
}

// The name carries no process id because nothing here creates it, so tests running side by side
// cannot disturb each other.
TEST(ScmServiceManager, AServiceThatIsNotThereNeitherExistsNorStarts) {
    const std::unique_ptr<ServiceManager> services = makeServiceManager();
    ServiceFailure failure;
    ASSERT_TRUE(services->open(failure)) << failure.reason;
    EXPECT_EQ(services->serviceState("camwarden_absent_service", failure), ServiceState::missing);
    EXPECT_FALSE(services->startService("camwarden_absent_service", failure));
}

// A service of the test's own, made as an administrator could have left it.
void createServiceStarting(const std::string& name, DWORD start) {
    const SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    // ASSERT macros need a function that returns void, and they leave this helper only, not the
    // test that called it.
    ASSERT_NE(manager, nullptr);
    // Its own display name too: two services may not share one, and the tests run at once.
    const SC_HANDLE service = ::CreateServiceW(manager, wide(name).c_str(), wide(name).c_str(),
                                               SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, start,
                                               SERVICE_ERROR_IGNORE, LR"(C:\dev\drivers\tarq.sys)",
                                               nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << systemErrorText(::GetLastError());
    ::CloseServiceHandle(service);
    ::CloseServiceHandle(manager);
}

// Each call builds a new installer with its own service manager, so consecutive calls in a test
// share nothing but the service in the system.
DriverInstaller installerFor(const std::string& name) {
    return DriverInstaller(makeServiceManager(), nullptr,
                           {name, "Tarq Protector", driverFilePath()});
}

// Windows' own words, and no advice of another system's.
void expectWindowsWords(const std::string& text) {
    // Words that belong to the service tools of Linux. The search is case-sensitive and looks for
    // parts of words, so "mask" inside another word is harmless but "unmasked" would fail.
    for (const char* foreign : {"systemctl", "unmask", "masked", "sudo", "plugged in later"}) {
        EXPECT_EQ(text.find(foreign), std::string::npos) << text;
    }
}

// The flag only appends a sentence: with it false the text is the restart request alone, with it
// true the same request followed by the note that names the service.
TEST(WindowsInstallation, SuccessAsksForTheRestartTheFilterNeeds) {
    const std::string fresh = installedText(std::nullopt, false, "tarq");
    EXPECT_EQ(fresh, "Please restart your computer to start web cam protection!");
    EXPECT_EQ(installedText(2, false, "tarq"), fresh);  // what a driver counts changes nothing
    EXPECT_EQ(installedText(std::nullopt, true, "tarq"),
              fresh + " The service tarq was set to start automatically.");
    expectWindowsWords(installedText(std::nullopt, true, "tarq"));
}

// Both sets of steps must refuse in the same way. As the start type is checked to be still
// disabled after the first round, the second one meets the same situation without a new service.
TEST(WindowsInstallation, DisabledServiceStaysDisabledAndWindowsSaysWhy) {
    const std::string name = "camwarden_disabled_" + std::to_string(::GetCurrentProcessId());
    const ServiceRemover remover(name);
    createServiceStarting(name, SERVICE_DISABLED);
    for (const ServiceSteps steps : {ServiceSteps::install, ServiceSteps::check}) {
        ServiceFailure failure;
        bool changed = true;
        EXPECT_FALSE(installerFor(name).installDriverService(steps, &failure, &changed));
        EXPECT_FALSE(changed);
        // The expected reason is built from the error code instead of being written out, so the
        // test holds in any display language of Windows.
        EXPECT_EQ(failure.reason, systemErrorText(ERROR_SERVICE_DISABLED));
        expectWindowsWords(failure.reason);
        EXPECT_EQ(settingsOf(name)->start, static_cast<DWORD>(SERVICE_DISABLED));
    }
}

// The results of installDriverService are not looked at, since the start fails without a driver
// file whatever the steps are. What counts is the flag and the stored start type: demand start
// stays after the check and becomes automatic after the installation.
TEST(WindowsInstallation, ExistingServiceStartsAutomaticallyOnlyOnceTheInstallationSetsIt) {
    const std::string name = "camwarden_on_demand_" + std::to_string(::GetCurrentProcessId());
    const ServiceRemover remover(name);
    createServiceStarting(name, SERVICE_DEMAND_START);
    // True at first, so the check has to write false. It is then false before the installation, so
    // the true expected afterwards has to be written as well.
    bool changed = true;
    // The check button starts it (its driver file is not there) and leaves its start type.
    installerFor(name).installDriverService(ServiceSteps::check, nullptr, &changed);
    EXPECT_FALSE(changed);
    EXPECT_EQ(settingsOf(name)->start, static_cast<DWORD>(SERVICE_DEMAND_START));
    // The installation sets it, and says so.
    installerFor(name).installDriverService(ServiceSteps::install, nullptr, &changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(settingsOf(name)->start, static_cast<DWORD>(SERVICE_AUTO_START));
}

// Works on a real service of the machine, so it runs the check steps only: the installation steps
// would set the service's start type to automatic.
TEST(WindowsInstallation, RunningServiceIsLeftAsItIs) {
    const wchar_t* running = runningSystemService();
    if (running == nullptr) {
        GTEST_SKIP() << "none of the services looked for runs here";
    }
    const std::string name(running, running + std::wcslen(running));
    // Remembered instead of assumed, because the start type of a system service can differ between
    // machines.
    const DWORD before = settingsOf(name)->start;
    ServiceFailure failure;
    bool changed = true;
    EXPECT_TRUE(installerFor(name).installDriverService(ServiceSteps::check, &failure, &changed))
        << failure.reason;
    EXPECT_FALSE(changed);
    EXPECT_EQ(settingsOf(name)->start, before);
}

}  // namespace
