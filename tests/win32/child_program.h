#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>

// A real child process running a copy of the tests' own small program placed at a chosen
// path, so that its program path is known. Ended at destruction at the latest.
class ChildProgram {
public:
    enum class Start { running, suspended };

    // Copies the program to `copyPath` (creating folders; a copy already there is used) and
    // starts it. A running child has said it runs; a suspended one has not run at all yet,
    // so its loader has not listed its modules.
    explicit ChildProgram(const std::filesystem::path& copyPath, Start start = Start::running);
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    std::int32_t pid() const { return static_cast<std::int32_t>(processId_); }
    HANDLE handle() const { return process_; }

    // Ends the child and waits for it; the handle stays open, so its process object (but
    // no running process) is still there.
    void end();
    // Closes the handle too: the id then names no process at all.
    void forget();
    // Waits until the child has ended and gives its exit code.
    DWORD waitForExit();

private:
    HANDLE process_ = nullptr;
    HANDLE thread_ = nullptr;
    HANDLE input_ = nullptr;
    DWORD processId_ = 0;
};

// The folder of the running test executable.
std::filesystem::path testProgramFolder();
