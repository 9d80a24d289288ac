#include "headless_pipewire.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "exec_as_user.h"
#include "pipewire_objects.h"

namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A Lua string literal of any text.
std::string luaString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

// The videotestsrc plugin is off in the stock configuration; pipewire starts the session
// manager itself once its socket listens, so wireplumber never finds it missing.
std::string pipewireDropIn(bool sessionManager, const std::string& wireplumber) {
    std::string text =
        "context.spa-libs = {\n"
        "    videotestsrc = videotestsrc/libspa-videotestsrc\n"
        "}\n";
    if (sessionManager) {
        text += "context.exec = [\n    { path = \"" + wireplumber + "\" }\n]\n";
    }
    return text;
}

// The packaged tree's folder of libraries: usr/lib/<arch>, where libspa's plugins are.
fs::path libraryFolder(const fs::path& prefix) {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(prefix / "usr/lib", error)) {
        if (fs::is_directory(entry.path() / "spa-0.2")) {
            return entry.path();
        }
    }
    throw std::runtime_error("no usr/lib/<arch>/spa-0.2 in " + prefix.string());
}

// Node("spa-node-factory") has the server make the node on behalf of wireplumber's client,
// as WirePlumber's v4l2 monitor makes the nodes of real cameras. The global keeps the proxy,
// and so the node, alive.
constexpr const char* standInScript = R"(local config = ... or {}
-- WirePlumber 0.5 hands the arguments over as JSON.
if type(config) == "userdata" then
  config = config:parse()
end

stand_in_camera = Node("spa-node-factory", {
  ["factory.name"] = "videotestsrc",
  ["node.name"] = config.name,
  ["node.description"] = "camwarden stand-in camera",
  ["media.class"] = "Video/Source",
  ["media.role"] = "Camera",
  ["device.api"] = "v4l2",
  ["api.v4l2.path"] = config.path,
})
stand_in_camera:activate(Feature.Proxy.BOUND)
)";

// A session bus of the stock kind, but listening in the runtime folder: the stock one leaves
// its socket in /tmp when killed.
std::string sessionBusConfig(const fs::path& runtimeDir) {
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path=)" +
           (runtimeDir / "bus").string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

std::string standInConfig(const std::string& cameraPath) {
    return "-- Only the stand-in camera, none of the machine's devices.\n"
           "alsa_monitor.enabled = false\n"
           "v4l2_monitor.enabled = false\n"
           "libcamera_monitor.enabled = false\n"
           "load_script(\"camera-stand-in.lua\", { name = " +
           luaString(HeadlessPipeWire::cameraNodeName) + ", path = " + luaString(cameraPath) +
           " })\n";
}

// WirePlumber 0.5's drop-in: the stand-in script as a component the main profile requires,
// and the profile without the hardware monitors.
std::string standInComponent(const fs::path& script, const std::string& cameraPath) {
    return "wireplumber.components = [\n"
           "  {\n"
           "    name = " +
           luaString(script.string()) +
           ", type = script/lua\n"
           "    arguments = { name = " +
           luaString(HeadlessPipeWire::cameraNodeName) + ", path = " + luaString(cameraPath) +
           " }\n"
           "    provides = custom.camwarden-stand-in\n"
           "  }\n"
           "]\n"
           "wireplumber.profiles = {\n"
           "  main = {\n"
           "    hardware.audio = disabled\n"
           "    hardware.bluetooth = disabled\n"
           "    hardware.video-capture = disabled\n"
           "    custom.camwarden-stand-in = required\n"
           "  }\n"
           "}\n";
}

// A line of /proc/PID/stat: the name sits in parentheses and may hold any character.
struct ProcessStat {
    pid_t pid = -1;
    std::string name;
    pid_t session = -1;
};

std::vector<ProcessStat> allProcesses() {
    std::vector<ProcessStat> result;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream file(entry.path() / "stat");
        std::string line;
        if (!std::getline(file, line)) {
            continue;
        }
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) {
            continue;
        }
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        pid_t group = 0;
        ProcessStat stat;
        if (!(rest >> state >> parent >> group >> stat.session)) {
            continue;
        }
        stat.pid = std::stoi(pid);
        stat.name = line.substr(open + 1, close - open - 1);
        result.push_back(std::move(stat));
    }
    return result;
}

// The reaper's own copy after fork(): the process group it kills when told to stop.
pid_t sessionGroup = 0;

void killSession(int) {
    const int saved = errno;
    if (sessionGroup > 0) {
        ::kill(-sessionGroup, SIGKILL);
    }
    errno = saved;
}

// The forked reaper; only async-signal-safe calls. It leads a session of its own and adopts
// every orphan in it, starts the session's first program in a process group of its own,
// and reaps until no child is left. Stopping (or the death of the test) kills the group.
[[noreturn]] void runReaper(pid_t test, uid_t user, int output, int report, const char* program,
                            const ExecWords& arguments, const ExecWords& environment) {
    sigset_t stops;
    ::sigemptyset(&stops);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaddset(&stops, signal);
    }
    ::sigprocmask(SIG_BLOCK, &stops, nullptr);
    const char failure = 1;
    if (::setsid() < 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 ||
        ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != test) {
        [[maybe_unused]] const auto written = ::write(report, &failure, 1);
        ::_exit(127);
    }
    const pid_t reaper = ::getpid();
    const pid_t leader = ::fork();
    if (leader == 0) {
        ::setpgid(0, 0);
        execAsUser(user, reaper, output, report, program, arguments, environment);
    }
    if (leader < 0) {
        [[maybe_unused]] const auto written = ::write(report, &failure, 1);
        ::_exit(127);
    }
    ::setpgid(leader, leader);
    sessionGroup = leader;
    struct sigaction stop {};
    stop.sa_handler = killSession;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(signal, &stop, nullptr);
    }
    // The test reads the report pipe until the last writer closes it; the session's
    // programs must not inherit anything of the test either.
    ::close_range(3, UINT_MAX, 0);
    ::sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    for (;;) {
        if (::waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) {
            ::_exit(0);
        }
    }
}

}  // namespace

HeadlessPipeWire::HeadlessPipeWire() : HeadlessPipeWire(Options{}) {}

HeadlessPipeWire::HeadlessPipeWire(Options options) : options_(std::move(options)) {
    runtimeDir_ = folder_ / "runtime";
    const fs::path config = folder_ / "config";
    for (const char* name : {"runtime", "config", "data", "state", "home"}) {
        fs::create_directory(folder_ / name);
    }
    const fs::path& prefix = options_.prefix;
    const bool packaged = !prefix.empty();
    const std::string pipewire =
        packaged ? (prefix / "usr/bin/pipewire").string() : findProgram("pipewire");
    const std::string wireplumber =
        packaged ? (prefix / "usr/bin/wireplumber").string() : findProgram("wireplumber");
    writeFile(folder_ / "session-bus.conf", sessionBusConfig(runtimeDir_));
    writeFile(config / "pipewire/pipewire.conf.d/50-camwarden-session.conf",
              pipewireDropIn(options_.sessionManager, wireplumber));
    if (packaged) {
        // The tree's own main files, beside the drop-ins: the programs look in one folder.
        fs::create_directories(config / "wireplumber");
        fs::copy_file(prefix / "usr/share/pipewire/pipewire.conf",
                      config / "pipewire/pipewire.conf");
        fs::copy_file(prefix / "usr/share/pipewire/client.conf", config / "pipewire/client.conf");
        fs::copy_file(prefix / "usr/share/wireplumber/wireplumber.conf",
                      config / "wireplumber/wireplumber.conf");
    }
    if (options_.sessionManager) {
        const fs::path script = config / "wireplumber/scripts/camera-stand-in.lua";
        writeFile(script, standInScript);
        if (packaged) {
            writeFile(config / "wireplumber/wireplumber.conf.d/60-camwarden-stand-in.conf",
                      standInComponent(script, options_.cameraPath));
        } else {
            writeFile(config / "wireplumber/main.lua.d/60-camwarden-stand-in.lua",
                      standInConfig(options_.cameraPath));
            writeFile(config / "wireplumber/bluetooth.lua.d/60-camwarden-no-bluetooth.lua",
                      "bluez_monitor.enabled = false\n");
        }
    }
    // All of it is the user's alone, as a desktop session's folders are.
    const uid_t user = options_.user;
    std::vector<fs::path> owned{folder_.path()};
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder_.path())) {
        owned.push_back(entry.path());
    }
    for (const fs::path& path : owned) {
        if (::lchown(path.c_str(), user, user) != 0) {
            throw std::runtime_error("cannot hand " + path.string() + " to the session's user");
        }
        if (fs::is_directory(path)) {
            fs::permissions(path, fs::perms::owner_all);
        }
    }

    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> variables{
        {"PATH", path != nullptr ? path : "/usr/bin:/bin"},
        {"HOME", (folder_ / "home").string()},
        {"XDG_RUNTIME_DIR", runtimeDir_.string()},
        {"PIPEWIRE_RUNTIME_DIR", runtimeDir_.string()},
        {"XDG_CONFIG_HOME", config.string()},
        {"XDG_DATA_HOME", (folder_ / "data").string()},
        {"XDG_STATE_HOME", (folder_ / "state").string()},
    };
    if (packaged) {
        // pipewire passes its environment on to the wireplumber it starts.
        const fs::path libraries = libraryFolder(prefix);
        variables.insert({
            {"LD_LIBRARY_PATH", libraries.string()},
            {"SPA_PLUGIN_DIR", (libraries / "spa-0.2").string()},
            {"PIPEWIRE_MODULE_DIR", (libraries / "pipewire-0.3").string()},
            {"PIPEWIRE_CONFIG_DIR", (config / "pipewire").string()},
            {"WIREPLUMBER_MODULE_DIR", (libraries / "wireplumber-0.5").string()},
            {"WIREPLUMBER_CONFIG_DIR", (config / "wireplumber").string()},
            {"WIREPLUMBER_DATA_DIR", (prefix / "usr/share/wireplumber").string()},
        });
    }
    const ExecWords environment(variables);
    const std::string program = findProgram("dbus-run-session");
    const ExecWords arguments(
        {program, "--config-file=" + (folder_ / "session-bus.conf").string(), "--", pipewire});

    const int log =
        ::open((folder_ / "session.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int report[2];
    if (log < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        if (log >= 0) {
            ::close(log);
        }
        throw std::runtime_error("cannot prepare the PipeWire session");
    }
    const pid_t test = ::getpid();
    reaper_ = ::fork();
    if (reaper_ == 0) {
        ::close(report[0]);
        runReaper(test, user, log, report[1], program.c_str(), arguments, environment);
    }
    ::close(log);
    ::close(report[1]);
    if (reaper_ < 0) {
        ::close(report[0]);
        throw std::runtime_error("fork");
    }
    // Nothing to read means dbus-run-session runs: its exec closed the last writing end.
    char failed = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &failed, 1);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got != 0) {
        ::kill(reaper_, SIGTERM);
        ::waitpid(reaper_, nullptr, 0);
        reaped_ = true;
        throw std::runtime_error("cannot start the PipeWire session as user " +
                                 std::to_string(user));
    }
}

const HeadlessPipeWire::Backports& HeadlessPipeWire::backports() {
    static const Backports fetched = [] {
        Backports result{PIPEWIRE_BACKPORTS_PREFIX, {}};
        // A log of this process's own: other test programs may run the script at once.
        const fs::path log = result.prefix.string() + ".log." + std::to_string(::getpid());
        const std::string command = "'" FETCH_PIPEWIRE_BACKPORTS "' '" + result.prefix.string() +
                                    "' >'" + log.string() + "' 2>&1";
        if (std::system(command.c_str()) != 0) {
            std::ifstream file(log);
            result.error = "no PipeWire 1.4 from bookworm-backports: " +
                           std::string(std::istreambuf_iterator<char>(file), {});
        }
        fs::remove(log);
        if (result.error.empty()) {
            // The build folder may be closed to the session's user (a checkout in a private
            // temporary folder): the sessions run a copy in a folder that user may enter,
            // which goes with the test program.
            static const TemporaryDirectory reachable;
            const fs::path copy = reachable / "pipewire-1.4";
            fs::copy(result.prefix, copy,
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            fs::permissions(reachable.path(), fs::perms(0755));
            result.prefix = copy;
        }
        return result;
    }();
    return fetched;
}

HeadlessPipeWire::~HeadlessPipeWire() {
    if (reaped_) {
        return;
    }
    ::kill(reaper_, SIGTERM);
    while (::waitpid(reaper_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool HeadlessPipeWire::ready(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (!reaped_ && ::waitpid(reaper_, nullptr, WNOHANG) == reaper_) {
            reaped_ = true;
        }
        if (reaped_) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (fs::exists(socketPath())) {
            const auto objects = listPipeWireObjects(
                socketPath(),
                std::clamp(left, std::chrono::milliseconds(100), std::chrono::milliseconds(5000)));
            if (objects && (!options_.sessionManager ||
                            findPipeWireObject(*objects, "Node", "node.name", cameraNodeName))) {
                return true;
            }
        }
        if (left.count() <= 0) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::map<std::string, std::string> HeadlessPipeWire::clientEnvironment() const {
    return {
        {"XDG_RUNTIME_DIR", runtimeDir_.string()},
        {"PIPEWIRE_RUNTIME_DIR", runtimeDir_.string()},
        {"PIPEWIRE_REMOTE", socketPath().string()},
    };
}

std::vector<pid_t> HeadlessPipeWire::processes() const {
    std::vector<pid_t> result;
    if (reaped_) {
        return result;
    }
    for (const ProcessStat& process : allProcesses()) {
        if (process.session == reaper_ && process.pid != reaper_) {
            result.push_back(process.pid);
        }
    }
    return result;
}

pid_t HeadlessPipeWire::processNamed(const std::string& name) const {
    if (reaped_) {
        return -1;
    }
    for (const ProcessStat& process : allProcesses()) {
        if (process.session == reaper_ && process.pid != reaper_ && process.name == name) {
            return process.pid;
        }
    }
    return -1;
}

pid_t HeadlessPipeWire::serverPid() const {
    return processNamed("pipewire");
}

pid_t HeadlessPipeWire::sessionManagerPid() const {
    return processNamed("wireplumber");
}

std::string HeadlessPipeWire::log() const {
    std::ifstream file(folder_ / "session.log");
    return std::string(std::istreambuf_iterator<char>(file), {});
}
