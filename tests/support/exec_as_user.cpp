/*
 * Prepares argument and environment arrays before a fork, then turns the forked child into another
 * program under a given user. The child resets signals, rearranges descriptors, drops its user and
 * only then executes; one flag carries a failure past the remaining steps to the report byte at
 * the end.
 */
#include "exec_as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string_view>

ExecWords::ExecWords(std::vector<std::string> words) : words_(std::move(words)) {
    for (std::string& word : words_) {
        // These point into the strings of words_, which must stay unchanged from here on.
        pointers_.push_back(word.data());
    }
    pointers_.push_back(nullptr);
}

ExecWords::ExecWords(const std::map<std::string, std::string>& environment)
    : ExecWords([&] {
          std::vector<std::string> words;
          for (const auto& [key, value] : environment) {
              words.push_back(key + "=" + value);
          }
          return words;
      }()) {}

void execAsUser(uid_t user, pid_t parent, int output, int report, const char* program,
                const ExecWords& arguments, const ExecWords& environment) {
    // What the test process blocked or ignored would stay so in the new program.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        ::sigaction(signal, &byDefault, nullptr);
    }

    const int nothing = ::open("/dev/null", O_RDONLY);
    bool failed =
        nothing < 0 || ::dup2(nothing, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0;
    // Descriptors the test process left inheritable must not keep its files open.
    if (!failed && report != 3) {
        // With the report at 3, one close_range from 4 up closes all the rest. dup3 refuses equal
        // descriptors, hence the test above.
        failed = ::dup3(report, 3, O_CLOEXEC) < 0;
        report = 3;
    }
    if (!failed) {
        ::close_range(4, UINT_MAX, 0);
    }
    if (!failed && user != 0) {
        const gid_t group = user;
        // Groups go first: once the user id is given up, the process may no longer change them.
        failed = ::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
                 ::setresuid(user, user, user) != 0;
    }
    // After the change of user, which clears it; a parent gone already would never send it.
    if (!failed) {
        failed = ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent;
    }
    // execve returns only on failure, so reaching the write below means the program did not start.
    if (!failed && ::chdir("/") == 0) {
        ::execve(program, arguments.get(), environment.get());
    }
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(report, &byte, 1);
    ::_exit(127);
}

std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
    while (!folders.empty()) {
        const auto colon = folders.find(':');
        const std::filesystem::path candidate =
            std::filesystem::path(folders.substr(0, colon)) / name;
        // Relative entries are skipped, since the child changes to / before it executes.
        if (candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        // For "/a:/b" the first pass tries /a and leaves "/b"; without a colon nothing is left and
        // the loop ends.
        folders = colon == std::string_view::npos ? std::string_view{} : folders.substr(colon + 1);
    }
    return name;
}
