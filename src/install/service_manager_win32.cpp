// Services through the Service Control Manager. The service is a kernel driver that the
// system starts at boot.

#include <windows.h>

#include <optional>
#include <vector>

#include "service_manager.h"
#include "win32_text.h"

namespace {

// DELETE | SERVICE_STOP | SERVICE_START, asked for both when creating and when opening.
constexpr DWORD kServiceAccess = DELETE | SERVICE_STOP | SERVICE_START;

// Manager and service handles are closed by the same call, so one deleter serves both; unique_ptr
// skips it for a null handle.
struct ServiceHandleCloser {
    void operator()(SC_HANDLE handle) const { ::CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// The system's reason, and whether rights are what is missing.
void fail(ServiceFailure& failure, DWORD error) {
    // Callers pass the error code at once, since a later system call may replace what GetLastError
    // returns.
    failure.reason = systemErrorText(error);
    failure.needsAdminRights = error == ERROR_ACCESS_DENIED;
}

// Holds one connection to the manager, opened at first need and shared by every step, while each
// step opens and closes its own service handle. Steps may therefore come without a call to open
// before them.
class ScmServiceManager final : public ServiceManager {
public:
    bool open(ServiceFailure& failure) override {
        if (!manager_) {
            // Asks for the right to create services at the outset, so a user without it fails here
            // with needsAdminRights set, even when only a query was wanted. A failed attempt
            // leaves manager_ empty, and the next call tries again.
            manager_.reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
            if (!manager_) {
                fail(failure, ::GetLastError());
            }
        }
        return manager_ != nullptr;
    }

    std::optional<ServiceState> serviceState(const std::string& name,
                                             ServiceFailure& failure) override {
        const ServiceHandle service = openService(name, SERVICE_QUERY_CONFIG, failure);
        if (!service) {
            // openService has already filled failure by now, so for a missing service the returned
            // state counts and not the failure text.
            if (::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
                return ServiceState::missing;
            }
            return std::nullopt;
        }
        const std::optional<DWORD> start = startType(service.get(), failure);
        if (!start) {
            return std::nullopt;
        }
        // Every start type but disabled counts as present, a service started on demand included.
        return *start == SERVICE_DISABLED ? ServiceState::disabled : ServiceState::present;
    }

    bool createService(const ServiceDefinition& service, ServiceFailure& failure) override {
        const std::optional<std::wstring> name = wideFromUtf8(service.name);
        const std::optional<std::wstring> displayName = wideFromUtf8(service.displayName);
        const std::optional<std::wstring> driverFile = wideFromUtf8(service.driverFile);
        if (!name || !displayName || !driverFile) {
            failure.reason = "the service's names are not valid text";
            return false;
        }
        if (!open(failure)) {
            return false;
        }
        // Fails when a service of that name exists; it does not update one. SERVICE_ERROR_IGNORE
        // lets the system boot on when the driver does not start.
        const ServiceHandle created(
            ::CreateServiceW(manager_.get(), name->c_str(), displayName->c_str(), kServiceAccess,
                             SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                             driverFile->c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
        if (!created) {
            fail(failure, ::GetLastError());
        }
        return created != nullptr;
    }

    bool enableService(const std::string& name, ServiceFailure& failure, bool& changed) override {
        changed = false;
        const ServiceHandle service =
            openService(name, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG, failure);
        if (!service) {
            return false;
        }
        const std::optional<DWORD> start = startType(service.get(), failure);
        if (!start) {
            return false;
        }
        // A service that starts on demand or is disabled goes on to the change; one that is
        // automatic already is left alone, with changed still false.
        if (*start == SERVICE_AUTO_START) {
            return true;
        }
        // SERVICE_NO_CHANGE and the null pointers keep the type, error control, file, account and
        // names as they are; only the start type is written.
        if (!::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START,
                                    SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr)) {
            fail(failure, ::GetLastError());
            return false;
        }
        changed = true;
        return true;
    }

    bool startService(const std::string& name, ServiceFailure& failure) override {
        const ServiceHandle service = openService(name, kServiceAccess, failure);
        if (!service) {
            return false;
        }
        // A service that runs already is what the caller wanted, so that error counts as success.
        if (::StartServiceW(service.get(), 0, nullptr) ||
            ::GetLastError() == ERROR_SERVICE_ALREADY_RUNNING) {
            return true;
        }
        fail(failure, ::GetLastError());
        return false;
    }

private:
    ServiceHandle openService(const std::string& name, DWORD access, ServiceFailure& failure) {
        const std::optional<std::wstring> wide = wideFromUtf8(name);
        if (!wide) {
            failure.reason = "the service's name is not valid text";
            return nullptr;
        }
        if (!open(failure)) {
            return nullptr;
        }
        // The access is checked here: a handle opened for SERVICE_QUERY_CONFIG alone cannot change
        // or start the service later.
        ServiceHandle service(::OpenServiceW(manager_.get(), wide->c_str(), access));
        if (!service) {
            // Saved before fail, whose text lookup may change the last error, and set again
            // afterwards because serviceState reads it to tell a missing service from a failed
            // query.
            const DWORD error = ::GetLastError();
            fail(failure, error);
            ::SetLastError(error);
        }
        return service;
    }

    static std::optional<DWORD> startType(SC_HANDLE service, ServiceFailure& failure) {
        // The first call has no buffer and is meant to fail; it only reports the size. That
        // exceeds the structure's own, since the strings it points to follow it in the same
        // buffer. A size still at 0 means the query failed for another reason.
        DWORD needed = 0;
        ::QueryServiceConfigW(service, nullptr, 0, &needed);
        std::vector<BYTE> buffer(needed);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        if (needed == 0 || !::QueryServiceConfigW(service, config, needed, &needed)) {
            fail(failure, ::GetLastError());
            return std::nullopt;
        }
        return config->dwStartType;
    }

    // Empty until open succeeds, then kept until the object ends.
    ServiceHandle manager_;
};

}  // namespace

std::string driverFilePath() {
    return R"(C:\dev\drivers\tarq.sys)";
}

std::unique_ptr<ServiceManager> makeServiceManager() {
    return std::make_unique<ScmServiceManager>();
}
