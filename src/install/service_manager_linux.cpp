/*
 * Drives systemd by two means: a unit file it writes itself, and the systemctl program, run for
 * everything else. Each request goes through one helper that spawns the program, gathers what it
 * printed and turns a bad ending into a ServiceFailure. Creating comes before enabling and
 * starting, since those work on the written unit. For a user who is not root, enabling and
 * starting share one flag, so that only one of them, once in the object's life, runs a command
 * that may ask for a password.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// The effective user counts, so a program started through sudo is an administrator.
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
    // The temporary file lies in the target's own folder, since rename cannot cross file systems.
    // mkstemp fills in the six X's in place and so needs the string's writable data. The name does
    // not end in .service, so systemd does not take a leftover for a unit.
    std::string temporary = file.string() + ".new-XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        return errno;
    }
    // mkstemp gives access to the owner alone; 0644 lets everyone read the unit. From here on the
    // first error is the one kept: the file is still synced and closed, but not renamed.
    int error = ::fchmod(fd, 0644) == 0 ? 0 : errno;
    for (std::size_t done = 0; error == 0 && done < text.size();) {
        // A write may take less than it was given: of 300 bytes it may take 200, then done is 200
        // and the next turn offers the last 100.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write that takes nothing sets no errno, so EIO stands for it; going on instead could
        // loop forever.
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Synced before the rename, so that a crash does not leave the unit's final name on a file
    // whose text never reached the disk.
    if (::fsync(fd) != 0 && error == 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    // Replaces an existing unit in one step: a reader finds the old text or the new, not a part of
    // either.
    if (error == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
    }
    return error;
}

// Lets an answer be compared whole: systemctl prints "loaded\n", which must become "loaded".
// Blanks inside the text stay, and a text of blanks alone becomes empty.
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

// Recognises a refusal by systemctl's own words. The search is case-sensitive, hence the two
// spellings of one phrase.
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

// A given administrator value wins over the real user, so either path through enabling and
// starting can be taken under any account.
SystemdServiceManager::SystemdServiceManager(std::filesystem::path unitFolder,
                                             std::string systemctl,
                                             std::filesystem::path runtimeFolder,
                                             std::optional<bool> administrator)
    : unitFolder_(std::move(unitFolder)),
      systemctl_(std::move(systemctl)),
      runtimeFolder_(std::move(runtimeFolder)),
      administrator_(administrator.value_or(isAdministrator())) {}

bool SystemdServiceManager::open(ServiceFailure& failure) {
    std::error_code error;
    // The folder's existence answers without running systemctl. The overload with an error code
    // does not throw: a folder that cannot be examined counts as systemd not running.
    if (!std::filesystem::is_directory(runtimeFolder_, error)) {
        failure = {
            "systemd is not running on this machine (it was not booted with systemd), so "
            "the tarq service can be neither installed nor started.",
            false};
        return false;
    }
    return true;
}

std::filesystem::path SystemdServiceManager::unitFile(const std::string& name) const {
    return unitFolder_ / (name + ".service");
}

std::optional<ServiceState> SystemdServiceManager::serviceState(const std::string& name,
                                                                ServiceFailure& failure) {
    std::string state;
    // show succeeds for an unknown unit too and prints "not-found", so a missing service is an
    // answer here and not a failure.
    if (!systemctl({"show", "--property=LoadState", "--value", name + ".service"}, failure,
                   &state)) {
        return std::nullopt;
    }
    state = trimmed(state);
    if (state == "loaded") {
        return ServiceState::present;
    }
    if (state == "not-found") {
        return ServiceState::missing;
    }
    if (state == "masked") {
        return ServiceState::masked;
    }
    // Other load states, such as "bad-setting", mean that a unit exists but is unusable. Calling
    // it missing or present would mislead the caller, so the state goes into the message.
    failure = {"systemd cannot load " + name + ".service (its load state is \"" + state +
                   "\"; systemctl status " + name + ".service tells more).",
               false};
    return std::nullopt;
}

std::string SystemdServiceManager::unitText(const ServiceDefinition& service) {
    // Type=notify: tarqd says when its guard is attached and it serves, so a start that
    // returns means the cameras are guarded, and one whose tarqd cannot guard fails.
    // A tarqd that ended leaves its guard pinned and the cameras closed; it comes back after a
    // pause, however often it failed, since a start limit would leave them closed and unanswered
    // for good. A kernel that refuses the guard (exit 69) refuses it again: that is reported,
    // not retried.
    std::string text;
    text += "[Unit]\n";
    text += "Description=" + service.displayName + "\n";
    // systemctl status points at the manual page.
    text += "Documentation=man:tarqd(8)\n";
    text += "StartLimitIntervalSec=0\n";
    text += "\n";
    text += "[Service]\n";
    text += "Type=notify\n";
    text += "ExecStart=" + service.driverFile + "\n";
    // Covers a clean exit as well as a crash, but not a stop asked for through systemctl.
    text += "Restart=always\n";
    text += "RestartSec=2\n";
    text += "RestartPreventExitStatus=69\n";
    text += "\n";
    // systemctl enable reads this section to learn where to link the unit; without it, enabling
    // would not make the service start at boot.
    text += "[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

bool SystemdServiceManager::createService(const ServiceDefinition& service,
                                          ServiceFailure& failure) {
    const std::filesystem::path file = unitFile(service.name);
    // An existing unit of that name is overwritten.
    if (const int error = writeFileAtomically(file, unitText(service)); error != 0) {
        failure = {"The service unit " + file.string() +
                       " cannot be written: " + std::strerror(error) + ".",
                   lackOfRights(error)};
        return false;
    }
    // systemd works from the units it has loaded; without the reload, the enable and start that
    // follow could miss the new text.
    return systemctl({"daemon-reload"}, failure);
}

bool SystemdServiceManager::enableService(const std::string& name, ServiceFailure& failure,
                                          bool& changed) {
    changed = false;
    // is-enabled fails for every state but the enabled ones; what it printed says which.
    std::string state;
    // A failing is-enabled is an expected answer, so its failure must not reach the caller. If
    // systemctl cannot run at all, state stays empty and the enable below reports the cause.
    ServiceFailure ignored;
    systemctl({"is-enabled", name + ".service"}, ignored, &state);
    if (trimmed(state) == "enabled") {
        return true;
    }
    const std::string unit = name + ".service";
    if (administrator_) {
        changed = systemctl({"enable", unit}, failure);
        return changed;
    }
    if (passwordAsked_) {
        failure = {"The service " + name +
                       " is not enabled, and this user was asked for an administrator's "
                       "password once already. An administrator can enable and start it with: "
                       "sudo systemctl enable --now " +
                       unit,
                   false, "sudo systemctl enable --now " + unit};
        return false;
    }
    // Set before the call, so that a refused or cancelled request counts as asked too. With --now
    // the same command also starts the service; startService then finds it active and returns
    // before it looks at this flag.
    passwordAsked_ = true;
    changed = systemctl({"enable", "--now", unit}, failure);
    return changed;
}

bool SystemdServiceManager::startService(const std::string& name, ServiceFailure& failure) {
    // A running service needs no start, nor the rights that a start asks for.
    ServiceFailure ignored;
    const std::string unit = name + ".service";
    // is-active exits with 0 only for an active unit; a failure here just means that a start is
    // needed.
    if (systemctl({"is-active", "--quiet", unit}, ignored)) {
        return true;
    }
    if (!administrator_) {
        if (passwordAsked_) {
            failure = {"The service " + name +
                           " is stopped, and this user was asked for an administrator's "
                           "password once already. An administrator can start it with: "
                           "sudo systemctl start " +
                           unit,
                       false, "sudo systemctl start " + unit};
            return false;
        }
        passwordAsked_ = true;
    }
    // The unit is of Type=notify, so this call waits until the service reports ready or fails.
    return systemctl({"start", unit}, failure);
}

namespace {

// What a program wrote to its standard output and error, and how it ended.
struct ProgramRun {
    // An errno; when it is not 0 the program could not be run or waited for, and status says
    // nothing.
    int spawnError = 0;
    int status = 0;
    std::string output;
    std::string errors;
};

// Takes the words by value because argv points into their writable characters; words must not
// change until the spawn is done.
ProgramRun runProgram(const std::string& program, std::vector<std::string> words) {
    ProgramRun run;
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    int output[2];
    int errors[2];
    // Close-on-exec keeps the pipes' own descriptors out of the child; the copies made by dup2
    // below lose that mark and stay open as its output and error.
    if (::pipe2(output, O_CLOEXEC) != 0) {
        run.spawnError = errno;
        return run;
    }
    if (::pipe2(errors, O_CLOEXEC) != 0) {
        run.spawnError = errno;
        ::close(output[0]);
        ::close(output[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    pid_t child = -1;
    // Returns the error itself instead of setting errno. The parent's write ends are closed next,
    // since reads would otherwise never meet the end of the pipes.
    run.spawnError =
        ::posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    ::close(errors[1]);
    // Both read together, so that a child that fills one pipe is never left waiting.
    pollfd pipes[2] = {{output[0], POLLIN, 0}, {errors[0], POLLIN, 0}};
    std::string* texts[2] = {&run.output, &run.errors};
    for (int open = 2; run.spawnError == 0 && open > 0;) {
        if (::poll(pipes, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Tests for any event, not just POLLIN: a closed pipe may report only POLLHUP, and the
            // read that finds its end must still happen.
            if (pipes[i].fd < 0 || pipes[i].revents == 0) {
                continue;
            }
            char chunk[512];
            const ssize_t n = ::read(pipes[i].fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // poll skips negative descriptors, so the finished pipe drops out while the other
                // is still read.
                pipes[i].fd = -1;
                --open;
                continue;
            }
            // With 4000 characters kept, room is 96 and the rest of a 512-byte chunk is dropped.
            // Reading goes on at room 0, so the child does not block on a full pipe.
            const std::size_t room =
                kMaxSystemctlOutput - std::min(texts[i]->size(), kMaxSystemctlOutput);
            texts[i]->append(chunk, std::min(static_cast<std::size_t>(n), room));
        }
    }
    ::close(output[0]);
    ::close(errors[0]);
    if (run.spawnError != 0) {
        return run;
    }
    // Waiting also reaps the child, which would otherwise stay behind as a zombie.
    while (::waitpid(child, &run.status, 0) < 0) {
        if (errno != EINTR) {
            run.spawnError = errno;
            break;
        }
    }
    return run;
}

}  // namespace

// On failure output is still filled, which enableService relies on to read the state from a
// failing is-enabled. Only a program that could not be run leaves it untouched.
bool SystemdServiceManager::systemctl(const std::vector<std::string>& arguments,
                                      ServiceFailure& failure, std::string* output) const {
    std::string command = "systemctl";
    std::vector<std::string> words{systemctl_};
    for (const std::string& argument : arguments) {
        words.push_back(argument);
        command += " " + argument;
    }
    ProgramRun run = runProgram(systemctl_, std::move(words));
    if (run.spawnError != 0) {
        failure = {command + " cannot be run: " + std::strerror(run.spawnError) + ".", false};
        return false;
    }
    std::string said = run.errors;
    if (output != nullptr) {
        *output = run.output;
    } else {
        // Without a caller for the output, both streams explain a failure; with one, the output is
        // an answer and only the error stream goes into the message.
        said = run.output + run.errors;
    }
    if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) {
        return true;
    }
    said = trimmed(said);
    // A child killed by a signal has no exit status. The message then reads like "systemctl
    // daemon-reload failed (signal 9).".
    const std::string outcome = WIFEXITED(run.status)
                                    ? "exit status " + std::to_string(WEXITSTATUS(run.status))
                                    : "signal " + std::to_string(WTERMSIG(run.status));
    failure = {command + " failed (" + outcome + ")" + (said.empty() ? "." : ": " + said),
               !isAdministrator() && mentionsMissingRights(said)};
    return false;
}
