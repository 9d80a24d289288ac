// <windows.h> must come first.
// clang-format off
#include <windows.h>
#include <shlobj.h>
// clang-format on

#include "data_folder.h"
#include "win32_text.h"

std::string machineDataFolder() {
    // The common application-data folder (CSIDL_COMMON_APPDATA), in its file-system form.
    wchar_t folder[MAX_PATH] = {};
    if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT,
                                  folder))) {
        return {};
    }
    return utf8FromWide(folder).value_or(std::string());
}
