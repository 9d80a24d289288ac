#include "installation_texts.h"

std::string installedText(std::optional<std::uint32_t> guardedCameras, bool startTypeChanged,
                          const std::string& service) {
    // tarqd follows the lists as they are written: what it guards now is the truth, and no
    // restart is needed.
    const std::string later = "USB webcams plugged in later are guarded as they appear.";
    std::string text = !guardedCameras        ? "The driver did not say which webcams it guards. "
                       : *guardedCameras == 0 ? "No webcam is guarded yet. "
                       : *guardedCameras == 1
                           ? "1 webcam is guarded now. "
                           : std::to_string(*guardedCameras) + " webcams are guarded now. ";
    text += later;
    if (startTypeChanged) {
        text += " The service " + service + " now starts at boot.";
    }
    return text;
}
