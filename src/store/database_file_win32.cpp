/*
 * Creates an empty file under a fresh name, gives it its final name without replacing anything,
 * and removes a leftover name, through Win32 calls. UTF-8 paths are turned into wide text for each
 * call, and text that cannot be converted ends the operation. The functions share no state: the
 * path returned by createUnusedFile is what the caller passes on to publishFile and discardFile.
 */
#include <windows.h>

#include <random>

#include "database_file.h"
#include "win32_text.h"

std::optional<std::string> createUnusedFile(const std::filesystem::path& folder,
                                            const std::string& stem, std::string& reason) {
    std::random_device random;
    DWORD error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::optional<std::wstring> leaf = wideFromUtf8(
            stem + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(random()));
        const std::wstring wide = (folder / leaf.value_or(L"")).wstring();
        const std::optional<std::string> name = utf8FromWide(wide);
        if (!leaf || !name) {
            error = ERROR_NO_UNICODE_TRANSLATION;
            break;
        }
        // The folder's inherited permissions, as for a file SQLite creates.
        const HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            ::CloseHandle(file);
            return name;
        }
        // Only a name that is already taken is worth another random number; other errors, such as
        // a denied folder, would just repeat.
        error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    reason = systemErrorText(error);
    return std::nullopt;
}

bool publishFile(const std::string& from, const std::string& to, std::string& reason) {
    const std::optional<std::wstring> source = wideFromUtf8(from);
    const std::optional<std::wstring> target = wideFromUtf8(to);
    if (!source || !target) {
        reason = "the path is not valid UTF-8";
        return false;
    }
    // Without MOVEFILE_REPLACE_EXISTING the rename never replaces a file that has the name.
    if (::MoveFileExW(source->c_str(), target->c_str(), 0)) {
        return true;
    }
    const DWORD error = ::GetLastError();
    // A taken name counts as success, since a file called `to` exists; the source then stays where
    // it was, for the caller to discard.
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
        return true;
    }
    reason = systemErrorText(error);
    return false;
}

void discardFile(const std::string& path) {
    if (const std::optional<std::wstring> wide = wideFromUtf8(path)) {
        ::DeleteFileW(wide->c_str());
    }
}
