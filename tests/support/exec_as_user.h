#pragma once

// Starting programs as another user from a test process that has threads: between fork()
// and execve() only async-signal-safe calls are allowed, so everything the child needs is
// built before.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

// Words in the form execve() takes them.
class ExecWords {
public:
    explicit ExecWords(std::vector<std::string> words);
    // "KEY=VALUE" words of an environment.
    explicit ExecWords(const std::map<std::string, std::string>& environment);
    ExecWords(const ExecWords&) = delete;
    ExecWords& operator=(const ExecWords&) = delete;

    char* const* get() const { return pointers_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

// For a forked child only: becomes `user` (with the group of the same number; 0 stays
// root), dies with `parent`, reads /dev/null, writes stdout and stderr to `output`, closes
// every other descriptor but `report` and executes. When any step fails, writes a byte to
// `report` (which should close at exec) and exits.
[[noreturn]] void execAsUser(uid_t user, pid_t parent, int output, int report, const char* program,
                             const ExecWords& arguments, const ExecWords& environment);

// The absolute path of a program found on PATH, or the name itself when none is.
std::string findProgram(const std::string& name);
