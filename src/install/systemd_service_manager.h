#pragma once

// Services as systemd units: a unit file in the unit folder, then `systemctl` run
// directly (never through a shell) for daemon-reload, enable and start.

#include <filesystem>
#include <string>
#include <vector>

#include "service_manager.h"

class SystemdServiceManager final : public ServiceManager {
public:
    // runtimeFolder: the folder that exists exactly while systemd runs as the system's
    // service manager (what sd_booted() looks at).
    explicit SystemdServiceManager(std::filesystem::path unitFolder = "/etc/systemd/system",
                                   std::string systemctl = "systemctl",
                                   std::filesystem::path runtimeFolder = "/run/systemd/system");

    bool open(ServiceFailure& failure) override;
    bool serviceExists(const std::string& name) override;
    bool createService(const ServiceDefinition& service, ServiceFailure& failure) override;
    bool startService(const std::string& name, ServiceFailure& failure) override;

    // The unit file's text for a service.
    static std::string unitText(const ServiceDefinition& service);

private:
    std::filesystem::path unitFile(const std::string& name) const;
    // Runs systemctl with these arguments; true when it exits with status 0. Otherwise the
    // failure carries what systemctl said.
    bool systemctl(const std::vector<std::string>& arguments, ServiceFailure& failure) const;

    std::filesystem::path unitFolder_;
    std::string systemctl_;
    std::filesystem::path runtimeFolder_;
};
