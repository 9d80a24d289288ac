/*
 * Starts a copied test executable as a real process with its standard input and output on pipes,
 * and owns its handles. For a running start the constructor blocks on the child's first output,
 * which serves as the sign that it is up. Later, end() stops the process and forget() drops its
 * handles; the destructor does both in that order, since stopping needs the handle.
 */
#include "child_program.h"

#include <stdexcept>
#include <string>

std::filesystem::path testProgramFolder() {
    std::wstring path(32768, L'\0');
    // The returned length leaves out the NUL, so the resize trims the buffer to the path itself.
    path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return std::filesystem::path(path).parent_path();
}

ChildProgram::ChildProgram(const std::filesystem::path& copyPath, Start start) {
    std::filesystem::create_directories(copyPath.parent_path());
    std::filesystem::copy_file(testProgramFolder() / "camwarden_test_program.exe", copyPath,
                               std::filesystem::copy_options::skip_existing);

    // Both ends of each pipe start inheritable; the parent's ends lose that below, or the child
    // would hold a writer to its own input and never see it end.
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE childInput = nullptr;
    HANDLE childOutput = nullptr;
    HANDLE output = nullptr;
    if (!::CreatePipe(&childInput, &input_, &inherited, 0) ||
        !::CreatePipe(&output, &childOutput, &inherited, 0)) {
        throw std::runtime_error("cannot make the child's pipes");
    }
    ::SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(output, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput;
    startup.hStdOutput = childOutput;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    std::wstring commandLine = L"\"" + copyPath.wstring() + L"\"";
    PROCESS_INFORMATION created{};
    const BOOL started = ::CreateProcessW(copyPath.c_str(), commandLine.data(), nullptr, nullptr,
                                          TRUE, start == Start::suspended ? CREATE_SUSPENDED : 0,
                                          nullptr, nullptr, &startup, &created);
    ::CloseHandle(childInput);
    ::CloseHandle(childOutput);
    if (!started) {
        ::CloseHandle(output);
        throw std::runtime_error("cannot start " + copyPath.string() + ": error " +
                                 std::to_string(::GetLastError()));
    }
    process_ = created.hProcess;
    thread_ = created.hThread;
    processId_ = created.dwProcessId;
    if (start == Start::running) {
        // Once it has written, its loader has run and its modules can be read.
        char ready[6];
        // The parent has closed its copy of the write end, so a child that dies early ends this
        // read rather than hanging it.
        DWORD count = 0;
        ::ReadFile(output, ready, sizeof ready, &count, nullptr);
    }
    ::CloseHandle(output);
}

ChildProgram::~ChildProgram() {
    end();
    forget();
    if (input_ != nullptr) {
        ::CloseHandle(input_);
    }
}

void ChildProgram::end() {
    if (process_ == nullptr) {
        return;
    }
    ::TerminateProcess(process_, 1);
    ::WaitForSingleObject(process_, INFINITE);
}

void ChildProgram::forget() {
    if (process_ != nullptr) {
        ::CloseHandle(process_);
        ::CloseHandle(thread_);
        // Null handles make a second forget() and a later end() do nothing; pid() keeps the old
        // number.
        process_ = nullptr;
        thread_ = nullptr;
    }
}

DWORD ChildProgram::waitForExit() {
    ::WaitForSingleObject(process_, INFINITE);
    // A child stopped by end() gives 1 here, the code passed to TerminateProcess.
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return code;
}
