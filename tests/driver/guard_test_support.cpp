/*
 * Sets up what guard tests need on a real machine and takes it down again. A Probe is a child
 * process that enters the TestCgroup before it runs its program, then answers one line per command
 * over a pair of pipes. FixtureCameras builds a small sysfs tree, device nodes and filter lists
 * under one root folder. TarqdProcess runs the daemon with its output in a log and counts it as
 * started once it answers a packet on its socket.
 */
#include "guard_test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "cgroup_root.h"
#include "device_filter_store_linux.h"
#include "filter_exchange.h"

namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing here brings out a failed open or write as an exception; the stream's destructor
    // would drop it.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// fork(), or clone3() with the one process id asked for.
pid_t forkWithId(pid_t wanted) {
    if (wanted <= 0) {
        return ::fork();
    }
    // With no clone flags set this acts like fork: the child goes on with its own copy of memory
    // and gets 0. SIGCHLD lets the plain waitpid calls below see its end.
    clone_args arguments{};
    arguments.exit_signal = SIGCHLD;
    auto id = static_cast<std::uint64_t>(wanted);
    // Asks for the id in the innermost pid namespace. The call fails with -1 when the id is taken
    // or the caller lacks the right.
    arguments.set_tid = reinterpret_cast<std::uint64_t>(&id);
    arguments.set_tid_size = 1;
    return static_cast<pid_t>(::syscall(SYS_clone3, &arguments, sizeof arguments));
}

void writeAll(int fd, const char* text) {
    for (std::size_t done = 0, size = std::strlen(text); done < size;) {
        const ssize_t n = ::write(fd, text + done, size - done);
        if (n <= 0 && errno != EINTR) {
            return;
        }
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

}  // namespace

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The condition is tried before the clock is read, so it runs at least once, and again after
    // the last sleep.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// ---- TestCgroup ---------------------------------------------------------------------------

TestCgroup::TestCgroup() {
    const std::optional<std::string> mount = findCgroup2Mount(readText("/proc/self/mountinfo"));
    if (!mount) {
        // path_ stays empty here and when mkdir fails, which is how a missing cgroup shows.
        return;
    }
    static std::atomic<int> made{0};
    const fs::path path = fs::path(*mount) / ("camwarden-test-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(made++));
    if (::mkdir(path.c_str(), 0755) == 0) {
        path_ = path;
    }
}

TestCgroup::~TestCgroup() {
    if (path_.empty()) {
        return;
    }
    // Only the tests' own probes can be in it; a killed process leaves it a moment later.
    waitFor([&] {
        std::istringstream processes(readText(path_ / "cgroup.procs"));
        for (pid_t process; processes >> process;) {
            ::kill(process, SIGKILL);
        }
        // rmdir fails while a process is still inside, so each round reads the list again, kills
        // and retries. ENOENT means it is gone already.
        return ::rmdir(path_.c_str()) == 0 || errno == ENOENT;
    });
}

// ---- FixtureCameras -----------------------------------------------------------------------

FixtureCameras::FixtureCameras(fs::path root) : root_(std::move(root)) {
    fs::create_directories(root_ / "dev");
    fs::create_directories(sysRoot() / "class" / "video4linux");
    fs::create_directories(listRoot());
}

fs::path FixtureCameras::add(const std::string& entry, DeviceNumber number,
                             const std::string& driver, const std::string& sameHardwareAs) {
    // video1 added with sameHardwareAs "video0" goes under fixture-video0, so two nodes share one
    // hardware folder and its driver link, as one camera with two nodes does.
    const fs::path hardware = sysRoot() / "devices" / "platform" /
                              ("fixture-" + (sameHardwareAs.empty() ? entry : sameHardwareAs));
    if (!driver.empty() && !fs::exists(hardware / "driver")) {
        const fs::path driverFolder = sysRoot() / "bus" / "platform" / "drivers" / driver;
        fs::create_directories(driverFolder);
        fs::create_directories(hardware);
        // Link targets are relative to the folder that holds the link, so the tree does not depend
        // on where its root lies.
        fs::create_directory_symlink(fs::relative(driverFolder, hardware), hardware / "driver");
    }
    const fs::path folder = hardware / "video4linux" / entry;
    writeText(folder / "dev",
              std::to_string(number.major) + ":" + std::to_string(number.minor) + "\n");
    writeText(folder / "name", "Fixture Camera\n");
    fs::create_directory_symlink(fs::relative(hardware, folder), folder / "device");
    const fs::path classFolder = sysRoot() / "class" / "video4linux";
    fs::create_directory_symlink(fs::relative(folder, classFolder), classFolder / entry);

    // Only root may make device nodes; without them the tests that open nodes skip.
    const fs::path node = root_ / "dev" / entry;
    // The umask cuts the mode given to mknod, 0666 to 0644 under 022, so chmod sets it again for
    // probes of other users. The path is returned even if no node was made.
    if (::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(number.major, number.minor)) == 0) {
        ::chmod(node.c_str(), 0666);
    }
    return node;
}

void FixtureCameras::setDriverList(const std::string& driver, const char* listName,
                                   const std::string& bytes) {
    writeText(driverListRootBeside(listRoot()) / driver / listName, bytes);
}

fs::path FixtureCameras::listFile(const std::string& entry, const char* listName) const {
    // The id is read from the fixture's tree, so add() has to come before setList or removeList
    // for the entry.
    const std::optional<std::string> id = videoDeviceId(sysRoot(), entry);
    if (!id) {
        throw std::runtime_error("no device id for " + entry);
    }
    return listRoot() / *id / listName;
}

void FixtureCameras::setList(const std::string& entry, const char* listName,
                             const std::string& bytes) {
    writeText(listFile(entry, listName), bytes);
}

void FixtureCameras::removeList(const std::string& entry, const char* listName) {
    fs::remove(listFile(entry, listName));
}

// ---- Probe --------------------------------------------------------------------------------

Probe::Probe(const TestCgroup& cgroup, const ProbeOptions& options) {
    fs::path program = TARQ_PROBE_PATH;
    if (!options.program.empty()) {
        // A copy already there may be running already: several processes of one program.
        if (!fs::exists(options.program)) {
            fs::create_directories(options.program.parent_path());
            fs::copy_file(program, options.program);
            fs::permissions(options.program, fs::perms(0755));
        }
        program = options.program;
    }
    // Everything the child needs is ready before it exists: it only makes system calls.
    const std::string procs = (cgroup.path() / "cgroup.procs").string();
    std::vector<std::string> command = options.launcher;
    command.push_back(program.string());
    std::vector<char*> argv;
    for (std::string& word : command) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps these ends out of other programs started by the test. dup2 in the child
    // makes copies without the flag, so its stdin and stdout survive execvp.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    pid_ = forkWithId(options.processId);
    if (pid_ < 0) {
        throw std::runtime_error(std::string("cannot start the probe: ") + std::strerror(errno));
    }
    if (pid_ == 0) {
        // Writing 0 moves the writing process itself. This comes before the change of user, which
        // may take away the right to write here.
        const int procsFd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
        if (procsFd < 0 || ::write(procsFd, "0", 1) != 1) {
            writeAll(STDERR_FILENO, "probe: cannot enter the test cgroup\n");
            ::_exit(126);
        }
        ::close(procsFd);
        // A group of 0 falls back to the user's number. Groups are set before the user, since a
        // process that has given up root can no longer change them. With user 0 the ids stay as
        // they are.
        const gid_t group = options.group != 0 ? options.group : options.user;
        if (options.user != 0 && (::setgroups(options.groups.size(), options.groups.data()) != 0 ||
                                  ::setresgid(group, group, group) != 0 ||
                                  ::setresuid(options.user, options.user, options.user) != 0)) {
            ::_exit(126);
        }
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // With the child's ends closed in the parent, reading output_ gives end of file once the probe
    // is gone.
    input_ = toChild[1];
    output_ = fromChild[0];
    // The probe is in the cgroup once it answers.
    if (ask("noop").empty()) {
        throw std::runtime_error("the probe did not start");
    }
}

Probe::~Probe() {
    end();
    ::close(input_);
    ::close(output_);
}

// An empty answer means failure: a short write, 20 seconds passed, or the pipe closed.
std::string Probe::ask(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        return {};
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        // Bytes after the newline stay for the next call: from "ok\nre" this returns "ok" and
        // keeps "re".
        if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
            std::string answer = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return answer;
        }
        // Worked out anew each round, so the 20 seconds bound the whole answer. The check for 0 or
        // less comes before poll, which would wait without end on a negative timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd descriptor{output_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) {
            return {};
        }
        char chunk[256];
        const ssize_t n = ::read(output_, chunk, sizeof chunk);
        if (n <= 0) {
            return {};
        }
        pending_.append(chunk, static_cast<std::size_t>(n));
    }
}

bool Probe::hasEnded() {
    // Once reaped, the id may pass to another process, so reaped_ stops further waits and, in
    // end(), the kill.
    if (!reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        reaped_ = true;
    }
    return reaped_;
}

void Probe::end() {
    if (reaped_ || pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
}

// ---- TarqdProcess -------------------------------------------------------------------------

TarqdProcess::TarqdProcess(std::string socketPath, std::vector<std::string> arguments,
                           fs::path logFile, std::vector<std::string> launcher)
    : socketPath_(std::move(socketPath)),
      arguments_(std::move(arguments)),
      logFile_(std::move(logFile)) {
    // A pin folder of its own, so that daemons of tests running at once take nothing over
    // from each other.
    if (std::find(arguments_.begin(), arguments_.end(), "--pin-folder") == arguments_.end()) {
        // When the caller names a folder, pinFolder_ stays empty and the destructor leaves that
        // folder alone.
        static int made = 0;
        pinFolder_ = "/sys/fs/bpf/camwarden-test-" + std::to_string(::getpid()) + "-" +
                     std::to_string(made++);
        arguments_.insert(arguments_.end(), {"--pin-folder", pinFolder_});
    }
    // A history of its own beside its log, never the system's.
    if (std::find(arguments_.begin(), arguments_.end(), "--history") == arguments_.end()) {
        static int histories = 0;
        arguments_.insert(arguments_.end(),
                          {"--history", (logFile_.parent_path() /
                                         ("history-" + std::to_string(histories++) + ".db"))
                                            .string()});
    }
    arguments_.insert(arguments_.begin(), {TARQD_PATH, "--socket", socketPath_});
    // Inserted last, so it comes first: launcher words, daemon path, --socket and its path, then
    // the other arguments.
    arguments_.insert(arguments_.begin(), launcher.begin(), launcher.end());
    launched_ = !launcher.empty();
}

pid_t TarqdProcess::daemonId() const {
    if (!launched_) {
        return pid_;
    }
    // The launcher's one child.
    pid_t child = 0;
    // If the file cannot be read or is empty, child stays 0 and the launcher's own id is returned.
    std::ifstream("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                  "/children") >>
        child;
    return child > 0 ? child : pid_;
}

TarqdProcess::~TarqdProcess() {
    if (pid_ > 0) {
        stop(SIGTERM);
    }
    // A daemon that was killed left its guard pinned; the test's cgroup goes, and so does it.
    if (!pinFolder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(pinFolder_, ignored);
    }
}

bool TarqdProcess::start() {
    std::vector<char*> argv;
    for (std::string& word : arguments_) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const int log = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(log);

    const auto device = makeControlDevice(socketPath_);
    PacketBuffer buffer{};
    bool ended = false;
    const bool serving = waitFor([&] {
        int status = 0;
        // An early exit ends the wait at once; ended then tells it from a daemon that answers. A
        // death by signal is stored as 128 plus its number, so SIGKILL gives 137.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            ended = true;
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = -1;
            return true;
        }
        return exchangePacket(*device, buffer, CountEntries, 0, 0);
    });
    // After a timeout pid_ is still set, so the destructor stops the daemon.
    return serving && !ended;
}

// Returns the raw wait status, to be read with WIFEXITED and its like, or 0 when no daemon was
// running.
int TarqdProcess::stop(int signal) {
    int status = 0;
    if (pid_ > 0) {
        // A launcher (unshare) waits for the daemon and may ignore the signal: the daemon
        // gets it.
        ::kill(launched_ ? daemonId() : pid_, signal);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    return status;
}

std::string TarqdProcess::log() const {
    return readText(logFile_);
}
