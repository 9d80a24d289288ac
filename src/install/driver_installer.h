#pragma once

// The first run's work on the system: the driver's service, created, enabled and started,
// and the driver put first among the filters of the video devices, present and to come.
// It shows nothing; a step that fails says why in a ServiceFailure.

#include <memory>
#include <string>

#include "device_filter_store.h"
#include "service_manager.h"

class DriverInstaller {
public:
    DriverInstaller(std::unique_ptr<ServiceManager> services,
                    std::unique_ptr<DeviceFilterStore> deviceFilters);

    // Both fill `failure`, when given, with the reason they failed.
    bool installDriverService(ServiceFailure* failure = nullptr);
    bool registerVideoFilter(ServiceFailure* failure = nullptr);
    // Runs one filter-list action on the devices (inject_filter.h); its debug lines go to
    // the diagnostics.
    bool InjectFilter(const std::string& arguments);

private:
    std::unique_ptr<ServiceManager> services_;
    std::unique_ptr<DeviceFilterStore> deviceFilters_;
};
