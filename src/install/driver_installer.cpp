#include "driver_installer.h"

#include <optional>
#include <sstream>

#include "diagnostic_log.h"
#include "inject_filter.h"

DriverInstaller::DriverInstaller(std::unique_ptr<ServiceManager> services,
                                 std::unique_ptr<DeviceFilterStore> deviceFilters,
                                 ServiceDefinition service)
    : services_(std::move(services)),
      deviceFilters_(std::move(deviceFilters)),
      service_(std::move(service)) {}

bool DriverInstaller::installDriverService(ServiceSteps steps, ServiceFailure* failure,
                                           bool* startTypeChanged) {
    ServiceFailure ignored;
    ServiceFailure& why = failure != nullptr ? *failure : ignored;
    bool changed = false;
    if (startTypeChanged != nullptr) {
        *startTypeChanged = false;
    }
    if (!services_->open(why)) {
        return false;
    }
    logDiagnostic(DiagnosticStream::Output, "Create Service");
    const ServiceDefinition& tarq = service_;
    std::optional<ServiceState> state = services_->serviceState(tarq.name, why);
    const bool created = state == ServiceState::missing;
    if (created) {
        if (!services_->createService(tarq, why)) {
            return false;
        }
        state = services_->serviceState(tarq.name, why);
        if (state == ServiceState::missing) {
            why = {"The service " + tarq.name + " was created but is not known afterwards.", false};
            return false;
        }
    }
    if (!state) {
        return false;
    }
    if (*state == ServiceState::masked) {
        why = {"The service " + tarq.name +
                   " is masked, so it may not be started (systemctl "
                   "unmask " +
                   tarq.name + ".service lifts that).",
               false};
        return false;
    }
    // A disabled service is the administrator's choice, kept; the start says why it cannot
    // run, in the system's own words.
    if (*state == ServiceState::disabled) {
        return services_->startService(tarq.name, why);
    }
    // At the installation, an earlier run whose enabling failed left a service that would
    // not start at boot.
    if (steps == ServiceSteps::install) {
        if (!services_->enableService(tarq.name, why, changed)) {
            return false;
        }
        if (startTypeChanged != nullptr) {
            *startTypeChanged = changed && !created;
        }
    }
    return services_->startService(tarq.name, why);
}

bool DriverInstaller::registerVideoFilter(ServiceFailure* failure) {
    // Up to six copies left by earlier runs go before the one that is put first; a removal
    // that finds no copy is no failure.
    for (int i = 0; i < 6; ++i) {
        InjectFilter("\"USB Video Device\" -remove tarq");
    }
    if (!InjectFilter("\"USB Video Device\" tarq")) {
        if (failure != nullptr) {
            *failure = {
                "The video devices cannot be listed, so the filter could not be "
                "registered for the cameras.",
                false};
        }
        return false;
    }
    // Cameras plugged in later are USB Video Devices too: the rule for their whole class
    // lets the driver guard them from the moment they appear.
    std::string error;
    if (!putFilterFirstForDriver(*deviceFilters_, kUsbVideoClassDriver, FilterListKind::upper,
                                 "tarq", error)) {
        if (failure != nullptr) {
            *failure = {error, false};
        }
        return false;
    }
    return true;
}

bool DriverInstaller::InjectFilter(const std::string& arguments) {
    std::ostringstream debugLines;
    const bool done = injectFilter(arguments, *deviceFilters_, debugLines);
    if (!debugLines.str().empty()) {
        logDiagnostic(DiagnosticStream::Error, debugLines.str());
    }
    return done;
}
