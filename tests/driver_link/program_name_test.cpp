/*
 * Checks the name given to a process's program: its executable's path, "flatpak:" with the app id
 * inside a Flatpak sandbox, or the empty string when neither holds. The first tests feed plain
 * strings to the parsing functions. The later ones start real processes, some in mount namespaces
 * or bubblewrap sandboxes of their own, and query them by id or through an open process directory.
 * Where a chain of programs leads to the one under test, the test first waits until that one
 * executes, since an earlier query could see setpriv, unshare or bwrap instead.
 */
#include "program_name.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "program_name_linux.h"
#include "temporary_directory.h"

// POSIX leaves this declaration to the program; passing it on gives the commands this test's
// environment, PATH included.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A command started as given (a chain of programs that each execute the next: unshare,
// setpriv, bwrap), killed and reaped at the end. With a pipe, its fd 3 is the pipe's
// writing end.
class Command {
public:
    explicit Command(std::vector<std::string> words, int fd3 = -1) {
        // These pointers lead into the by-value words, which outlive the spawn call; the null
        // pointer added after them marks the end of the list.
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        // The copy made by dup2 is not close-on-exec, so the command keeps fd 3 while the pipe's
        // own descriptors, opened with O_CLOEXEC, close when it executes.
        if (fd3 >= 0) {
            ::posix_spawn_file_actions_adddup2(&actions, fd3, 3);
        }
        const int failed = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        // The error comes back as the return value, not in errno. Throwing from the constructor
        // also means that the destructor never runs with pid_ at -1, which kill() would take as
        // every process it may signal.
        if (failed != 0) {
            throw std::runtime_error("cannot start " + words.front());
        }
    }
    ~Command() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would kill and reap the same id a second time, when it may already belong to another
    // process.
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Compares device and inode, not path text, so a path seen in another mount namespace can still be
// matched. stat follows links, which makes /proc/N/exe stand for the executed file. If either path
// cannot be examined the answer is false.
bool sameFile(const fs::path& a, const fs::path& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// A chain of programs reaches its last one at a moment of its own; this waits for that
// state, not for a time.
void waitUntilExecutes(pid_t process, const fs::path& file) {
    const fs::path exe = "/proc/" + std::to_string(process) + "/exe";
    // With 10000 attempts and a sleep of 1 ms after each, this gives up after ten seconds at the
    // earliest.
    for (int attempt = 0; attempt < 10000; ++attempt) {
        if (sameFile(exe, file)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // FAIL records the failure and returns from this function only; the calling test goes on to
    // its own checks.
    FAIL() << "process " << process << " never executed " << file;
}

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // anything else opens it. An existing file is emptied first.
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
}

// A directory that uid 65534 can enter too.
struct OpenDirectory : TemporaryDirectory {
    OpenDirectory() {
        fs::permissions(path(), fs::perms::owner_all | fs::perms::group_exec |
                                    fs::perms::group_read | fs::perms::others_exec |
                                    fs::perms::others_read);
    }
};

void copyProgram(const fs::path& to, const fs::path& from = "/bin/sleep") {
    fs::create_directories(to.parent_path());
    // Each copy is an inode of its own, which is what lets sameFile tell two copies of /bin/sleep
    // apart. copy_file throws if the target already exists.
    fs::copy_file(from, to);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

TEST(ProgramName, IsTheSandboxNameOnlyForFlatpakNames) {
    EXPECT_TRUE(isSandboxName("flatpak:org.example.App"));
    EXPECT_FALSE(isSandboxName("/usr/bin/flatpak:org.example.App"));
    EXPECT_FALSE(isSandboxName("/app/bin/tool"));
    EXPECT_FALSE(isSandboxName(""));
}

// The longest id accepted here has 251 + 4 = 255 bytes; 252 + 4 = 256 is refused. At least two
// parts are needed, none of them empty.
TEST(ProgramName, AcceptsReverseDnsAppIdsOnly) {
    const struct {
        std::string appId;
        bool valid;
    } cases[] = {
        {"org.example.App", true},
        {"com.example_1.My-App", true},
        {"a.b", true},
        {std::string(251, 'a') + ".bcd", true},
        {std::string(252, 'a') + ".bcd", false},  // 256 bytes
        {"org", false},
        {"", false},
        {".org.example", false},
        {"org.example.", false},
        {"org..example", false},
        {"org.example/../App", false},
        {"org.exa mple", false},
        {"org.exämple", false},
        {"org.example\nApp", false},
    };
    for (const auto& [appId, valid] : cases) {
        SCOPED_TRACE(appId);
        EXPECT_EQ(isValidFlatpakAppId(appId), valid);
    }
}

// The name counts only inside [Application], and name[de] is a different key. Spaces around the
// equals sign and a carriage return at the end of the line are dropped, and the last line may lack
// its newline. What is found must still be a valid app id, so "org" gives the empty string.
TEST(ProgramName, ReadsTheAppIdOfFlatpakMetadata) {
    const struct {
        std::string keyFile;
        std::string appId;
    } cases[] = {
        {"[Application]\nname=org.example.App\n", "org.example.App"},
        {"# made by flatpak\n[Application]\nruntime=org.example.Platform/x86_64/1\n"
         "name = org.example.App\r\n\n[Instance]\ninstance-id=1\n",
         "org.example.App"},
        {"[Instance]\nname=org.other.App\n[Application]\nname=org.example.App", "org.example.App"},
        {"[Application]\nname[de]=org.other.App\nname=org.example.App\n", "org.example.App"},
        // Which of two names Flatpak went by is open, so neither.
        {"[Application]\nname=org.example.App\nname=org.other.App\n", ""},
        {"[Application]\nname=org.example.App\n[Application]\nname=org.other.App\n", ""},
        {"[Instance]\nname=org.example.App\n", ""},
        {"[Application]\nname=org.example.App/../x\n", ""},
        {"[Application]\nname=org\n", ""},
        {"[Application]\nname=\n", ""},
        {"", ""},
    };
    for (const auto& [keyFile, appId] : cases) {
        SCOPED_TRACE(keyFile);
        EXPECT_EQ(flatpakAppIdFromInfo(keyFile), appId);
    }
}

TEST(ProgramName, NamesAProgramByItsPath) {
    TemporaryDirectory directory;
    ChildProcess child(directory / "bin" / "camtool");
    EXPECT_EQ(queryProgramName(child.pid()), (directory / "bin" / "camtool").string());
}

TEST(ProgramName, AnUpgradedOrRemovedProgramKeepsItsName) {
    TemporaryDirectory directory;
    const fs::path upgraded = directory / "bin" / "camapp";
    const fs::path removed = directory / "bin" / "gone";
    ChildProcess running(upgraded);
    ChildProcess leaving(removed);
    // As a package manager upgrades: the new file is renamed over the old one.
    copyProgram(directory / "bin" / "camapp.new", "/bin/true");
    // The path now leads to a new inode, while the process still executes the old one, which the
    // kernel reports as deleted. The expected name is the path without that mark.
    fs::rename(directory / "bin" / "camapp.new", upgraded);
    fs::remove(removed);

    EXPECT_EQ(queryProgramName(running.pid()), upgraded.string());
    EXPECT_EQ(queryProgramName(leaving.pid()), removed.string());
}

TEST(ProgramName, GivesNoNameToAFileBoundOverAPathInTheProcesssOwnNamespace) {
    OpenDirectory directory;
    const fs::path allowed = directory / "allowed";
    const fs::path other = directory / "other";
    copyProgram(allowed);
    copyProgram(other);
    // An unprivileged user may do this in a user and mount namespace of their own.
    Command bound({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "unshare", "-Urm",
                   "sh", "-c", "mount --bind \"$0\" \"$1\" && exec \"$1\" 600", other.string(),
                   allowed.string()});
    // Each program replaces the one before it under the same pid, so the spawned pid is also that
    // of the last. In the shell script $0 is other and $1 is allowed.
    waitUntilExecutes(bound.pid(), other);

    // Inside its namespace the process runs from the path of allowed, but out here that path is a
    // different file. Going by the path alone would give it the name of a program it does not
    // execute.
    EXPECT_EQ(queryProgramName(bound.pid()), "");
}

TEST(ProgramName, AnotherNamespaceKeepsThePathWhileItIsTheFileAndLosesItWhenRemoved) {
    TemporaryDirectory directory;
    const fs::path tool = directory / "tool";
    copyProgram(tool);
    Command elsewhere({"unshare", "-m", "--propagation", "private", tool.string(), "600"});
    waitUntilExecutes(elsewhere.pid(), tool);
    // The new namespace starts with a copy of the mounts, so the path still leads to the executed
    // inode from here as well.
    EXPECT_EQ(queryProgramName(elsewhere.pid()), tool.string());

    // Removed in another namespace, the path no longer shows what the process executes.
    fs::remove(tool);
    // A removed program in the test's own namespace keeps its name, as the upgrade test shows;
    // here the path can no longer be compared with the file, so there is no name.
    EXPECT_EQ(queryProgramName(elsewhere.pid()), "");
}

// A sandbox as Flatpak makes it (bubblewrap), running a program bound at `inside`, with the
// extra mounts given; the process is bubblewrap's child.
class Sandbox {
public:
    Sandbox(const fs::path& program, const std::string& inside,
            const std::vector<std::string>& extra) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) {
            throw std::runtime_error("no pipe");
        }
        std::vector<std::string> words = {"bwrap",     "--die-with-parent",
                                          "--ro-bind", "/usr",
                                          "/usr",      "--symlink",
                                          "usr/lib",   "/lib",
                                          "--symlink", "usr/lib64",
                                          "/lib64",    "--symlink",
                                          "usr/bin",   "/bin",
                                          "--ro-bind", program.string(),
                                          inside,      "--info-fd",
                                          "3"};
        // The extra mounts must come before the program's path, because bwrap takes everything
        // from there on as the command to run.
        words.insert(words.end(), extra.begin(), extra.end());
        words.insert(words.end(), {inside, "600"});
        bwrap_.emplace(words, pipe[1]);
        ::close(pipe[1]);
        // The info is a small JSON object: {"child-pid": N, ...}.
        std::string info;
        char buffer[256];
        ssize_t n;
        // A read may bring only part of the object, so this goes on to the closing brace. If bwrap
        // exits without writing one, the loop ends at end of file, which can come only because
        // this process has closed its own writing end.
        while (info.find('}') == std::string::npos &&
               (n = ::read(pipe[0], buffer, sizeof buffer)) > 0) {
            info.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(pipe[0]);
        const std::size_t key = info.find("\"child-pid\":");
        if (key == std::string::npos) {
            throw std::runtime_error("bwrap told no child: " + info);
        }
        // The quoted key and its colon are 12 characters long; stoi then skips the space and stops
        // at the first character after the digits.
        child_ = std::stoi(info.substr(key + 12));
    }

    pid_t pid() const { return child_; }

private:
    // Destroying this kills bwrap, and --die-with-parent then ends the sandboxed program, which
    // nothing here kills directly. It is optional because a Command cannot be copied or moved and
    // its words and pipe must be ready first.
    std::optional<Command> bwrap_;
    pid_t child_ = -1;
};

TEST(ProgramName, NamesAFlatpakAppByItsValidAppIdOnly) {
    TemporaryDirectory directory;
    const fs::path program = directory / "tool";
    copyProgram(program);
    const fs::path info = directory / "info";
    const std::string app = "[Application]\nname=org.example.App\n";
    const std::vector<std::string> metadata = {"--ro-bind", info.string(), "/.flatpak-info"};
    const struct {
        std::string what;
        std::string infoText;
        std::vector<std::string> mounts;
        std::string inside;
        std::string name;
    } cases[] = {
        {"valid", app, metadata, "/app/bin/tool", "flatpak:org.example.App"},
        // A sandbox's metadata decides even when the path would name the program.
        {"valid, our path", app, metadata, program.string(), "flatpak:org.example.App"},
        {"one part", "[Application]\nname=org\n", metadata, "/app/bin/tool", ""},
        {"slash", "[Application]\nname=org.example.App/x\n", metadata, "/app/bin/tool", ""},
        {"no name", "[Application]\n", metadata, "/app/bin/tool", ""},
        // Bad metadata is no name, never a fall back to the path.
        {"invalid, our path", "[Application]\nname=org\n", metadata, program.string(), ""},
        // A link is not followed, even to a file inside the sandbox.
        {"symlink",
         app,
         {"--ro-bind", info.string(), "/info", "--symlink", "/info", "/.flatpak-info"},
         "/app/bin/tool",
         ""},
        {"directory", app, {"--dir", "/.flatpak-info"}, "/app/bin/tool", ""},
        // Without metadata it is any process: a path that is not ours names nothing...
        {"no metadata", app, {}, "/app/bin/tool", ""},
        // ... and one that leads to the very file names it.
        {"no metadata, our path", app, {}, program.string(), program.string()},
    };
    for (const auto& [what, infoText, mounts, inside, name] : cases) {
        SCOPED_TRACE(what);
        // All cases share this one file. It is rewritten before the next sandbox binds it, and the
        // previous sandbox was destroyed at the end of its loop pass.
        writeFile(info, infoText);
        const Sandbox sandbox(program, inside, mounts);
        // The child exists before it executes the program, and until then its executable is bwrap
        // itself.
        waitUntilExecutes(sandbox.pid(), program);
        EXPECT_EQ(queryProgramName(sandbox.pid()), name);
    }
}

TEST(ProgramName, ASnapProgramIsNamedThroughItsCurrentRevision) {
    TemporaryDirectory directory;
    const fs::path snaps = directory / "snap";
    ChildProcess current(snaps / "camapp" / "42" / "bin" / "camapp");
    // The target is relative, so it resolves next to the link: current leads to camapp/42.
    fs::create_directory_symlink("42", snaps / "camapp" / "current");
    // An older revision still running once current moved on keeps its revision's path.
    ChildProcess older(snaps / "other" / "7" / "bin" / "other");
    copyProgram(snaps / "other" / "8" / "bin" / "other", "/bin/true");
    fs::create_directory_symlink("8", snaps / "other" / "current");

    // Hands the test's own folder to the query as the snaps' folder, so no real snap is needed.
    const auto nameOf = [&](pid_t process) {
        const int directoryFd = openProcessDirectory(process);
        const std::string name = queryProgramNameAt(directoryFd, snaps.string());
        ::close(directoryFd);
        return name;
    };
    // The path through current leads to the very file that runs, so it replaces the one through
    // 42. For other, current leads to revision 8, a copy of /bin/true and not the running file, so
    // 7 stays in the name.
    EXPECT_EQ(nameOf(current.pid()), (snaps / "camapp" / "current" / "bin" / "camapp").string());
    EXPECT_EQ(nameOf(older.pid()), (snaps / "other" / "7" / "bin" / "other").string());
    // Outside the snaps' folder nothing is renamed.
    EXPECT_EQ(queryProgramName(current.pid()),
              (snaps / "camapp" / "42" / "bin" / "camapp").string());
}

TEST(ProgramName, AnOpenProcessDirectoryNamesNoLaterProcess) {
    TemporaryDirectory directory;
    ChildProcess child(directory / "ended");
    const int directoryFd = openProcessDirectory(child.pid());
    ASSERT_GE(directoryFd, 0);
    EXPECT_EQ(queryProgramNameAt(directoryFd), (directory / "ended").string());
    child.end();
    // The open directory stays tied to the process it was opened for. Once that one is reaped,
    // reads through it fail, even if its id is given out again.
    EXPECT_EQ(queryProgramNameAt(directoryFd), "");
    ::close(directoryFd);

    // Neither value is the id of a single process, so both must be refused and not looked up.
    for (const int processId : {0, -1}) {
        EXPECT_EQ(queryProgramName(processId), "");
        EXPECT_LT(openProcessDirectory(processId), 0);
    }
}

}  // namespace
