#pragma once

// Services as systemd units: systemd is asked what it knows of a unit (its load state,
// wherever the unit lies: the unit folder, or /usr/lib/systemd/system for a packaged one);
// a unit it does not know is written to the unit folder. `systemctl` is run directly
// (never through a shell) for daemon-reload, enable and start.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "service_manager.h"

class SystemdServiceManager final : public ServiceManager {
public:
    // runtimeFolder: the folder that exists exactly while systemd runs as the system's
    // service manager (what sd_booted() looks at). administrator: whether this user may
    // change services without a password (none: whether it is root).
    explicit SystemdServiceManager(std::filesystem::path unitFolder = "/etc/systemd/system",
                                   std::string systemctl = "systemctl",
                                   std::filesystem::path runtimeFolder = "/run/systemd/system",
                                   std::optional<bool> administrator = std::nullopt);

    bool open(ServiceFailure& failure) override;
    std::optional<ServiceState> serviceState(const std::string& name,
                                             ServiceFailure& failure) override;
    bool createService(const ServiceDefinition& service, ServiceFailure& failure) override;
    // For a user who is not an administrator, enabling starts the service too, so that one
    // password does both; and a step that would ask for a password is tried once a run:
    // after that it fails at once, with the command an administrator runs.
    bool enableService(const std::string& name, ServiceFailure& failure, bool& changed) override;
    bool startService(const std::string& name, ServiceFailure& failure) override;

    // The unit file's text for a service.
    static std::string unitText(const ServiceDefinition& service);

private:
    std::filesystem::path unitFile(const std::string& name) const;
    // Runs systemctl with these arguments; true when it exits with status 0. Otherwise the
    // failure carries what systemctl said. Its standard output goes to `output` when given
    // (and is then not part of the failure).
    bool systemctl(const std::vector<std::string>& arguments, ServiceFailure& failure,
                   std::string* output = nullptr) const;

    std::filesystem::path unitFolder_;
    std::string systemctl_;
    std::filesystem::path runtimeFolder_;
    bool administrator_;
    // A step that asks for a password was tried in this run.
    bool passwordAsked_ = false;
};
