#pragma once

// Services as systemd units: a unit file in the unit folder, then `systemctl` run
// directly (never through a shell) for daemon-reload, enable and start.

#include <filesystem>
#include <string>
#include <vector>

#include "service_manager.h"

class SystemdServiceManager final : public ServiceManager {
public:
    explicit SystemdServiceManager(std::filesystem::path unitFolder = "/etc/systemd/system",
                                   std::string systemctl = "systemctl");

    bool open() override;
    bool serviceExists(const std::string& name) override;
    bool createService(const ServiceDefinition& service) override;
    bool startService(const std::string& name) override;

    // The unit file's text for a service.
    static std::string unitText(const ServiceDefinition& service);

private:
    std::filesystem::path unitFile(const std::string& name) const;
    // Runs systemctl with these arguments; true when it exits with status 0.
    bool systemctl(const std::vector<std::string>& arguments) const;

    std::filesystem::path unitFolder_;
    std::string systemctl_;
};
