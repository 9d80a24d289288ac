/*
 * Returns a fixed path, written raw so that \t stays two characters.
 */
#include "tray_icon_file.h"

std::string trayIconFilePath() {
    return R"(C:\tarq\icons\trayicon.png)";
}
