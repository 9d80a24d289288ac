#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "systemd_service_manager.h"

extern char** environ;

namespace {

bool writeFileAtomically(const std::filesystem::path& file, const std::string& text) {
    std::string temporary = file.string() + ".new-XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        return false;
    }
    bool written = ::fchmod(fd, 0644) == 0;
    for (std::size_t done = 0; written && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        written = n > 0;
        done += written ? static_cast<std::size_t>(n) : 0;
    }
    written = ::fsync(fd) == 0 && written;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string driverFilePath() {
    return CAMWARDEN_LIBEXEC_DIR "/tarqd";
}

std::unique_ptr<ServiceManager> makeServiceManager() {
    return std::make_unique<SystemdServiceManager>();
}

SystemdServiceManager::SystemdServiceManager(std::filesystem::path unitFolder,
                                             std::string systemctl)
    : unitFolder_(std::move(unitFolder)), systemctl_(std::move(systemctl)) {}

bool SystemdServiceManager::open() {
    // Creating a service means writing its unit: without that right nothing can be done.
    return ::access(unitFolder_.c_str(), W_OK | X_OK) == 0;
}

std::filesystem::path SystemdServiceManager::unitFile(const std::string& name) const {
    return unitFolder_ / (name + ".service");
}

bool SystemdServiceManager::serviceExists(const std::string& name) {
    std::error_code error;
    return std::filesystem::is_regular_file(unitFile(name), error);
}

std::string SystemdServiceManager::unitText(const ServiceDefinition& service) {
    return "[Unit]\n"
           "Description=" + service.displayName + "\n"
           "\n"
           "[Service]\n"
           "ExecStart=" + service.driverFile + "\n"
           "Restart=always\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

bool SystemdServiceManager::createService(const ServiceDefinition& service) {
    return writeFileAtomically(unitFile(service.name), unitText(service)) &&
           systemctl({"daemon-reload"}) && systemctl({"enable", service.name + ".service"});
}

bool SystemdServiceManager::startService(const std::string& name) {
    // systemctl start succeeds for a unit that runs already.
    return systemctl({"start", name + ".service"});
}

bool SystemdServiceManager::systemctl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> words{systemctl_};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    if (::posix_spawnp(&child, systemctl_.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
