#pragma once

// The first run's work on the system: the driver's service, created, enabled and started,
// and the driver put first among the filters of the video devices, present and to come.
// It shows nothing; a step that fails says why in a ServiceFailure.

#include <memory>
#include <string>

#include "device_filter_store.h"
#include "service_manager.h"

// What the service steps may do to a service that exists: the installation sets it to start
// at boot; a later check only starts it, leaving how it starts to the administrator.
enum class ServiceSteps { install, check };

class DriverInstaller {
public:
    // service: the driver's service (tarqService() but in tests).
    DriverInstaller(std::unique_ptr<ServiceManager> services,
                    std::unique_ptr<DeviceFilterStore> deviceFilters,
                    ServiceDefinition service = tarqService());

    // Both fill `failure`, when given, with the reason they failed. The service is created
    // when missing and started when stopped; startTypeChanged, when given, tells whether an
    // existing service was set to start at boot.
    bool installDriverService(ServiceSteps steps, ServiceFailure* failure = nullptr,
                              bool* startTypeChanged = nullptr);
    bool registerVideoFilter(ServiceFailure* failure = nullptr);
    // Runs one filter-list action on the devices (inject_filter.h); its debug lines go to
    // the diagnostics.
    bool InjectFilter(const std::string& arguments);

private:
    std::unique_ptr<ServiceManager> services_;
    std::unique_ptr<DeviceFilterStore> deviceFilters_;
    ServiceDefinition service_;
};
