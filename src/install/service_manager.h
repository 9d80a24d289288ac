#pragma once

// Where the installation meets the system's service manager.

#include <memory>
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
};

class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    // Whether the service manager runs and can be reached with the rights to create services.
    virtual bool open(ServiceFailure& failure) = 0;
    virtual bool serviceExists(const std::string& name) = 0;
    // Creates the service, set to start automatically at boot.
    virtual bool createService(const ServiceDefinition& service, ServiceFailure& failure) = 0;
    // True when the service was started or runs already.
    virtual bool startService(const std::string& name, ServiceFailure& failure) = 0;
};

// The driver file that the service runs on this platform.
std::string driverFilePath();

// The filter driver's service, as the installation creates it.
ServiceDefinition tarqService();

// The system's own service manager.
std::unique_ptr<ServiceManager> makeServiceManager();
