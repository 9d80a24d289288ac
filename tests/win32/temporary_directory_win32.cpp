/*
 * Makes a new folder under the system's temporary path, named from the process id and a random
 * number, and deletes it with its contents on destruction, where errors are ignored because a
 * destructor must not throw.
 */
#include <windows.h>

#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include "temporary_directory.h"

TemporaryDirectory::TemporaryDirectory() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate =
            std::filesystem::temp_directory_path() /
            (L"camwarden-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
             std::to_wstring(random()));
        if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
            path_ = candidate;
            return;
        }
        // Only a taken name is worth another try; other errors would most likely repeat.
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    throw std::runtime_error("cannot make a temporary directory");
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}
