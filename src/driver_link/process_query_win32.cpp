// The process queries on Windows: the main module of the process, opened anew each time.
// Results are UTF-8.

// <windows.h> must come first.
// clang-format off
#include <windows.h>
#include <psapi.h>
// clang-format on

#include <algorithm>
#include <string>

#include "process_query.h"
#include "win32_text.h"

namespace {

// Windows' own bound on a path, far above MAX_PATH.
constexpr DWORD kLongestPath = 32768;

class ProcessHandle {
public:
    explicit ProcessHandle(std::int32_t processId)
        : handle_(processId > 0 ? ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE,
                                                static_cast<DWORD>(processId))
                                : nullptr) {}
    ~ProcessHandle() {
        if (handle_ != nullptr) {
            ::CloseHandle(handle_);
        }
    }
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

// Calls a query that fills a wide buffer and returns the characters it wrote, growing the
// buffer from MAX_PATH while the answer fills it: a cut path could name another program.
template <typename Query>
std::wstring growingQuery(Query query) {
    DWORD size = MAX_PATH;
    for (;;) {
        std::wstring text(size, L'\0');
        const DWORD length = query(text.data(), size);
        if (length == 0) {
            return {};
        }
        if (length < size - 1) {
            text.resize(length);
            return text;
        }
        if (size >= kLongestPath) {
            return {};
        }
        size = std::min(size * 2, kLongestPath);
    }
}

// The image path through the process object itself. Asked when the module list cannot be
// read: a 32-bit program cannot read a 64-bit process's list, nor can anyone read that of
// a process whose loader has not run yet.
std::wstring fullImageName(HANDLE process) {
    DWORD exitCode = 0;
    if (!::GetExitCodeProcess(process, &exitCode) || exitCode != STILL_ACTIVE) {
        return {};
    }
    return growingQuery([&](wchar_t* text, DWORD size) {
        DWORD length = size;
        if (::QueryFullProcessImageNameW(process, 0, text, &length)) {
            return length;
        }
        // Too small a buffer fails here instead of cutting: report it full, to grow it.
        return ::GetLastError() == ERROR_INSUFFICIENT_BUFFER ? size : 0;
    });
}

std::wstring baseNameOf(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::string utf8OrEmpty(const std::wstring& text) {
    return utf8FromWide(text).value_or(std::string());
}

}  // namespace

std::string queryProcessImagePath(std::int32_t processId) {
    const ProcessHandle process(processId);
    if (process.get() == nullptr) {
        return {};
    }
    std::wstring path = growingQuery([&](wchar_t* text, DWORD size) {
        return ::GetModuleFileNameExW(process.get(), nullptr, text, size);
    });
    if (path.empty()) {
        path = fullImageName(process.get());
    }
    return utf8OrEmpty(path);
}

std::string queryProcessBaseName(std::int32_t processId) {
    const ProcessHandle process(processId);
    if (process.get() == nullptr) {
        return {};
    }
    std::wstring name = growingQuery([&](wchar_t* text, DWORD size) {
        return ::GetModuleBaseNameW(process.get(), nullptr, text, size);
    });
    if (name.empty()) {
        name = baseNameOf(fullImageName(process.get()));
    }
    return utf8OrEmpty(name);
}
