#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "systemd_service_manager.h"

extern char** environ;

namespace {

// What systemctl says is kept up to this size: enough for its messages, bounded whatever
// a broken one prints.
constexpr std::size_t kMaxSystemctlOutput = 4096;

bool isAdministrator() {
    return ::geteuid() == 0;
}

// A refusal for lack of rights is worth the advice to come back as administrator; for an
// administrator the cause lies elsewhere.
bool lackOfRights(int error) {
    return (error == EACCES || error == EPERM) && !isAdministrator();
}

// 0 when written; otherwise the errno of the step that failed.
int writeFileAtomically(const std::filesystem::path& file, const std::string& text) {
    std::string temporary = file.string() + ".new-XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        return errno;
    }
    int error = ::fchmod(fd, 0644) == 0 ? 0 : errno;
    for (std::size_t done = 0; error == 0 && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 && error == 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
    }
    return error;
}

std::string trimmed(std::string text) {
    const auto blank = [](char c) { return c == '\n' || c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.back())) {
        text.pop_back();
    }
    std::size_t start = 0;
    while (start < text.size() && blank(text[start])) {
        ++start;
    }
    return text.substr(start);
}

bool mentionsMissingRights(const std::string& message) {
    for (const char* phrase : {"Access denied", "authentication required",
                               "Authentication required", "Permission denied"}) {
        if (message.find(phrase) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string driverFilePath() {
    return CAMWARDEN_LIBEXEC_DIR "/tarqd";
}

std::unique_ptr<ServiceManager> makeServiceManager() {
    return std::make_unique<SystemdServiceManager>();
}

SystemdServiceManager::SystemdServiceManager(std::filesystem::path unitFolder,
                                             std::string systemctl,
                                             std::filesystem::path runtimeFolder)
    : unitFolder_(std::move(unitFolder)),
      systemctl_(std::move(systemctl)),
      runtimeFolder_(std::move(runtimeFolder)) {}

bool SystemdServiceManager::open(ServiceFailure& failure) {
    std::error_code error;
    if (!std::filesystem::is_directory(runtimeFolder_, error)) {
        failure = {
            "systemd is not running on this machine (it was not booted with systemd), so "
            "the tarq service can be neither installed nor started.",
            false};
        return false;
    }
    // Creating a service means writing its unit: without that right nothing can be done.
    if (::access(unitFolder_.c_str(), W_OK | X_OK) != 0) {
        const int cause = errno;
        failure = {"The service unit cannot be written into " + unitFolder_.string() + ": " +
                       std::strerror(cause) + ".",
                   lackOfRights(cause)};
        return false;
    }
    return true;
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
           "Description=" +
           service.displayName +
           "\n"
           "\n"
           "[Service]\n"
           "ExecStart=" +
           service.driverFile +
           "\n"
           "Restart=always\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

bool SystemdServiceManager::createService(const ServiceDefinition& service,
                                          ServiceFailure& failure) {
    const std::filesystem::path file = unitFile(service.name);
    if (const int error = writeFileAtomically(file, unitText(service)); error != 0) {
        failure = {
            "Cannot write the service unit " + file.string() + ": " + std::strerror(error) + ".",
            lackOfRights(error)};
        return false;
    }
    return systemctl({"daemon-reload"}, failure) &&
           systemctl({"enable", service.name + ".service"}, failure);
}

bool SystemdServiceManager::startService(const std::string& name, ServiceFailure& failure) {
    // systemctl start succeeds for a unit that runs already.
    return systemctl({"start", name + ".service"}, failure);
}

bool SystemdServiceManager::systemctl(const std::vector<std::string>& arguments,
                                      ServiceFailure& failure) const {
    std::string command = "systemctl";
    std::vector<std::string> words{systemctl_};
    for (const std::string& argument : arguments) {
        words.push_back(argument);
        command += " " + argument;
    }
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        failure = {command + " cannot be run: " + std::strerror(errno) + ".", false};
        return false;
    }
    // Its standard output and error both come to us: what it says is the reason.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    pid_t child = -1;
    const int spawned =
        ::posix_spawnp(&child, systemctl_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (spawned != 0) {
        ::close(output[0]);
        failure = {command + " cannot be run: " + std::strerror(spawned) + ".", false};
        return false;
    }
    std::string said;
    char chunk[512];
    for (;;) {
        const ssize_t n = ::read(output[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        said.append(chunk,
                    std::min(static_cast<std::size_t>(n),
                             kMaxSystemctlOutput - std::min(said.size(), kMaxSystemctlOutput)));
    }
    ::close(output[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            failure = {command + " could not be waited for: " + std::strerror(errno) + ".", false};
            return false;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return true;
    }
    said = trimmed(said);
    const std::string outcome = WIFEXITED(status)
                                    ? "exit status " + std::to_string(WEXITSTATUS(status))
                                    : "signal " + std::to_string(WTERMSIG(status));
    failure = {command + " failed (" + outcome + ")" + (said.empty() ? "." : ": " + said),
               !isAdministrator() && mentionsMissingRights(said)};
    return false;
}
