/*
 * Runs a copy of an executable under a chosen path and makes sure the child is reaped. The
 * constructor prepares the copy and starts it; isRunning and end share reaped_, so the process id
 * is not used again once its exit has been collected.
 */
#include "child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>

extern char** environ;

ChildProcess::ChildProcess(const std::filesystem::path& copyPath,
                           std::vector<std::string> arguments,
                           const std::filesystem::path& executable)
    : path_(copyPath) {
    std::filesystem::create_directories(path_.parent_path());
    // A second child of the same program shares the copy: a running file cannot be
    // overwritten.
    std::filesystem::copy_file(executable, path_, std::filesystem::copy_options::skip_existing);
    // Replaces the copied mode with 0711: other users may run the program but not read it.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all |
                                            std::filesystem::perms::group_exec |
                                            std::filesystem::perms::others_exec);

    // Owns the characters argv points to, so it must not change once the pointers are taken.
    std::vector<std::string> words;
    words.push_back(path_.string());
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // posix_spawn returns once the new program runs, so /proc already shows the copy.
    if (::posix_spawn(&pid_, path_.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + path_.string());
    }
}

ChildProcess::~ChildProcess() {
    end();
}

void ChildProcess::end() {
    // After reaping, the system may give the same id to another process, which must not be killed.
    if (reaped_ || pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
}

bool ChildProcess::isRunning() {
    if (reaped_) {
        return false;
    }
    // With WNOHANG the call returns 0 at once while the child still runs, and its id when it has
    // ended.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        reaped_ = true;
    }
    return !reaped_;
}
