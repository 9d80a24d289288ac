// Services through the Service Control Manager. The service is a kernel driver that the
// system starts at boot.

#include <windows.h>

#include <optional>

#include "service_manager.h"
#include "win32_text.h"

namespace {

// DELETE | SERVICE_STOP | SERVICE_START, asked for both when creating and when opening.
constexpr DWORD kServiceAccess = DELETE | SERVICE_STOP | SERVICE_START;

struct ServiceHandleCloser {
    void operator()(SC_HANDLE handle) const { ::CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

class ScmServiceManager final : public ServiceManager {
public:
    bool open() override {
        if (!manager_) {
            manager_.reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
        }
        return manager_ != nullptr;
    }

    bool serviceExists(const std::string& name) override { return openService(name) != nullptr; }

    bool createService(const ServiceDefinition& service) override {
        const std::optional<std::wstring> name = wideFromUtf8(service.name);
        const std::optional<std::wstring> displayName = wideFromUtf8(service.displayName);
        const std::optional<std::wstring> driverFile = wideFromUtf8(service.driverFile);
        if (!open() || !name || !displayName || !driverFile) {
            return false;
        }
        const ServiceHandle created(
            ::CreateServiceW(manager_.get(), name->c_str(), displayName->c_str(), kServiceAccess,
                             SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                             driverFile->c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
        return created != nullptr;
    }

    bool startService(const std::string& name) override {
        const ServiceHandle service = openService(name);
        if (!service) {
            return false;
        }
        return ::StartServiceW(service.get(), 0, nullptr) ||
               ::GetLastError() == ERROR_SERVICE_ALREADY_RUNNING;
    }

private:
    ServiceHandle openService(const std::string& name) {
        const std::optional<std::wstring> wide = wideFromUtf8(name);
        if (!open() || !wide) {
            return nullptr;
        }
        return ServiceHandle(::OpenServiceW(manager_.get(), wide->c_str(), kServiceAccess));
    }

    ServiceHandle manager_;
};

}  // namespace

std::string driverFilePath() {
    return R"(C:\dev\drivers\tarq.sys)";
}

std::unique_ptr<ServiceManager> makeServiceManager() {
    return std::make_unique<ScmServiceManager>();
}
