// The fixed names and paths of the Windows side.

#include <gtest/gtest.h>

#include <string>

#include "application_style.h"
#include "program_path_matching.h"
#include "service_manager.h"
#include "tray_icon_file.h"

namespace {

TEST(Win32Platform, UsesTheWindowsNamesAndPaths) {
    EXPECT_STREQ(applicationStyleName(), "windowsvista");
    EXPECT_EQ(trayIconFilePath(), R"(C:\tarq\icons\trayicon.png)");
    EXPECT_EQ(driverFilePath(), R"(C:\dev\drivers\tarq.sys)");
    // Windows file names ignore letter case, and so do the program lists.
    EXPECT_TRUE(programPathsIgnoreCase());
}

}  // namespace
