#pragma once

#include <string>

// The picture file of the program's tray icon, outside the embedded images.
std::string trayIconFilePath();
