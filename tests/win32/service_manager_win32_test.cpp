// The kernel service through the system's Service Control Manager, on a service name of
// the test's own that is deleted again afterwards.

#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "service_manager.h"

namespace {

std::wstring wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// Deletes the service, if there is one, when the test ends.
class ServiceRemover {
public:
    explicit ServiceRemover(std::string name) : name_(std::move(name)) {}
    ~ServiceRemover() {
        const SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (manager == nullptr) {
            return;
        }
        if (const SC_HANDLE service = ::OpenServiceW(manager, wide(name_).c_str(), DELETE)) {
            ::DeleteService(service);
            ::CloseServiceHandle(service);
        }
        ::CloseServiceHandle(manager);
    }

private:
    std::string name_;
};

struct ServiceSettings {
    DWORD type = 0;
    DWORD start = 0;
    DWORD errorControl = 0;
    std::wstring binary;
    std::wstring displayName;
    bool operator==(const ServiceSettings&) const = default;
};

void PrintTo(const ServiceSettings& s, std::ostream* out) {
    *out << "type " << s.type << ", start " << s.start << ", error control " << s.errorControl
         << ", binary " << std::string(s.binary.begin(), s.binary.end()) << ", name "
         << std::string(s.displayName.begin(), s.displayName.end());
}

std::optional<ServiceSettings> settingsOf(const std::string& name) {
    const SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    const SC_HANDLE service =
        manager ? ::OpenServiceW(manager, wide(name).c_str(), SERVICE_QUERY_CONFIG) : nullptr;
    std::optional<ServiceSettings> settings;
    DWORD size = 0;
    if (service != nullptr) {
        ::QueryServiceConfigW(service, nullptr, 0, &size);
        std::vector<BYTE> bytes(size);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(bytes.data());
        if (::QueryServiceConfigW(service, config, size, &size)) {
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

TEST(ScmServiceManager, CreatesAnAutomaticKernelDriverServiceThatNamesTheDriverFile) {
    const std::string name = "camwarden_test_" + std::to_string(::GetCurrentProcessId());
    const ServiceRemover remover(name);
    const std::unique_ptr<ServiceManager> services = makeServiceManager();
    ServiceFailure failure;
    ASSERT_TRUE(services->open(failure)) << failure.reason;
    ASSERT_EQ(services->serviceState(name, failure), ServiceState::missing) << failure.reason;

    ASSERT_TRUE(services->createService({name, "Tarq Protector", driverFilePath()}, failure))
        << failure.reason;

    EXPECT_EQ(services->serviceState(name, failure), ServiceState::present);
    EXPECT_TRUE(services->enableService(name, failure)) << failure.reason;
    EXPECT_EQ(settingsOf(name),
              (ServiceSettings{SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                               LR"(C:\dev\drivers\tarq.sys)", L"Tarq Protector"}));
    // A second creation of the same name fails: the first one stays as it is.
    EXPECT_FALSE(services->createService({name, "Other", "C:\\other.sys"}, failure));
    EXPECT_FALSE(failure.reason.empty());
    // Its driver file is not there, so the service cannot start.
    EXPECT_FALSE(services->startService(name, failure));
}

TEST(ScmServiceManager, StartingAServiceThatRunsAlreadySucceeds) {
    const wchar_t* running = nullptr;
    for (const wchar_t* candidate : {L"PlugPlay", L"RpcSs", L"MountMgr", L"Winmgmt"}) {
        if (isRunning(candidate)) {
            running = candidate;
            break;
        }
    }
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

TEST(ScmServiceManager, AServiceThatIsNotThereNeitherExistsNorStarts) {
    const std::unique_ptr<ServiceManager> services = makeServiceManager();
    ServiceFailure failure;
    ASSERT_TRUE(services->open(failure)) << failure.reason;
    EXPECT_EQ(services->serviceState("camwarden_absent_service", failure), ServiceState::missing);
    EXPECT_FALSE(services->startService("camwarden_absent_service", failure));
}

}  // namespace
