/*
 * Starts the counting program as a chosen user and follows it through two files in its folder: the
 * count the program keeps and the log of its output. The constructor places an executable copy,
 * builds every word, forks, and waits on a pipe until the exec has worked or failed. From then on
 * pid_ and reaped_ are the shared state: whichever of isRunning and the destructor first collects
 * the child ends the use of its id.
 */
#include "frame_counter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "exec_as_user.h"

namespace fs = std::filesystem;

FrameCounter::FrameCounter(const HeadlessPipeWire& session) : FrameCounter(session, Options{}) {}

FrameCounter::FrameCounter(const HeadlessPipeWire& session, Options options)
    : executable_(FRAME_COUNTER_PATH) {
    const uid_t user = options.user.value_or(session.options().user);
    if (!options.copyPath.empty()) {
        const fs::path folder = options.copyPath.parent_path();
        fs::path made;
        // Folders are made one at a time so that only new ones get mode 0755; those already there
        // keep theirs. For /tmp/a/prog the loop visits /, /tmp and /tmp/a.
        for (const fs::path& part : folder) {
            made /= part;
            if (!fs::exists(made)) {
                fs::create_directory(made);
                fs::permissions(made, fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
            }
        }
        // A second counter from the same path shares the copy: a running file cannot be
        // overwritten.
        fs::copy_file(executable_, options.copyPath, fs::copy_options::skip_existing);
        fs::permissions(options.copyPath,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        executable_ = options.copyPath;
    } else {
        // The build folder may be closed to the user (a checkout in a private temporary
        // folder): the counter runs from a copy in its own folder, which the user owns.
        const fs::path copy = folder_ / executable_.filename();
        fs::copy_file(executable_, copy);
        // Mode 0711: another user may execute the copy but not read or replace its content.
        fs::permissions(copy,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        executable_ = copy;
    }
    // The count is written by the program, so its folder is the user's.
    if (::chown(folder_.path().c_str(), user, user) != 0) {
        throw std::runtime_error("cannot hand the frame counter's folder to its user");
    }

    std::vector<std::string> words{executable_.string(), "--remote", session.socketPath().string(),
                                   "--count-file", (folder_ / "count").string()};
    if (!options.target.empty()) {
        words.insert(words.end(), {"--target", options.target});
    }
    for (const std::string& property : options.properties) {
        words.insert(words.end(), {"--property", property});
    }
    // Built before the fork, because the child may not allocate memory.
    const ExecWords arguments(std::move(words));
    const ExecWords environment(session.clientEnvironment());
    const std::string program = executable_.string();

    // Opened here rather than by the child, which just inherits the descriptor as its stdout and
    // stderr.
    const int log =
        ::open((folder_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int report[2];
    if (log < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        if (log >= 0) {
            ::close(log);
        }
        throw std::runtime_error("cannot prepare the frame counter");
    }
    // Taken before the fork so the child can compare it with its parent's id and notice a test
    // process that has already gone.
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(report[0]);
        execAsUser(user, test, log, report[1], program.c_str(), arguments, environment);
    }
    ::close(log);
    ::close(report[1]);
    if (pid_ < 0) {
        ::close(report[0]);
        throw std::runtime_error("fork");
    }
    char failed = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &failed, 1);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    // End of file (0) means exec closed the last writing end, so the program runs; a byte means a
    // step before it failed. The child is reaped here because a constructor that throws gets no
    // destructor call.
    if (got != 0) {
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
        throw std::runtime_error("cannot start " + program + " as user " + std::to_string(user));
    }
}

FrameCounter::~FrameCounter() {
    if (reaped_) {
        return;
    }
    ::kill(pid_, SIGKILL);
    // A signal can interrupt the wait, which would leave a zombie if not repeated.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

long FrameCounter::frames() const {
    std::ifstream file(folder_ / "count");
    long count = 0;
    // A count file that is missing or holds no number reads as 0.
    return file >> count ? count : 0;
}

bool FrameCounter::waitForFrames(long count, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (frames() < count) {
        if (!isRunning() || std::chrono::steady_clock::now() >= deadline) {
            // Counted once more, as the last frames may have arrived between the loop's test and
            // the end of the program or the bound.
            return frames() >= count;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool FrameCounter::isRunning() {
    // After reaping, the id may belong to another process, so it is not waited for again.
    if (!reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        reaped_ = true;
    }
    return !reaped_;
}

std::string FrameCounter::log() const {
    std::ifstream file(folder_ / "log");
    return std::string(std::istreambuf_iterator<char>(file), {});
}
