/*
 * Joins the file name to CAMWARDEN_DATA_DIR, which must expand to a string literal.
 */
#include "tray_icon_file.h"

std::string trayIconFilePath() {
    return CAMWARDEN_DATA_DIR "/trayicon.png";
}
