#pragma once

// Where the installation meets the system's service manager.

#include <memory>
#include <optional>
#include <string>

struct ServiceDefinition {
    std::string name;
    std::string displayName;
    std::string driverFile;  // the program the service runs
};

// Why a service step failed, in words for the user.
struct ServiceFailure {
    std::string reason;
    // The step needs rights the user lacks; never said of an administrator.
    bool needsAdminRights = false;
    // The step was not tried, since it would ask this user for an administrator's password
    // once more in this run: what an administrator runs instead.
    std::string administratorCommand = {};
};

// What the service manager knows of a service.
enum class ServiceState {
    missing,
    present,
    masked,    // present, but the admin forbade starting it (systemd)
    disabled,  // present, but set never to start (Windows)
};

class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    // Whether the service manager runs and can be asked.
    virtual bool open(ServiceFailure& failure) = 0;
    // None when the service manager cannot tell.
    virtual std::optional<ServiceState> serviceState(const std::string& name,
                                                     ServiceFailure& failure) = 0;
    // Creates the service so that the service manager knows it.
    virtual bool createService(const ServiceDefinition& service, ServiceFailure& failure) = 0;
    // Sets it to start automatically at boot, when it is not so already; changed tells
    // whether it was not.
    virtual bool enableService(const std::string& name, ServiceFailure& failure, bool& changed) = 0;
    // True when the service was started and said it is ready, or runs already.
    virtual bool startService(const std::string& name, ServiceFailure& failure) = 0;
};

// The driver file that the service runs on this platform.
std::string driverFilePath();

// The filter driver's service, as the installation creates it.
ServiceDefinition tarqService();

// The system's own service manager.
std::unique_ptr<ServiceManager> makeServiceManager();
