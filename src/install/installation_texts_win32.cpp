#include "installation_texts.h"

std::string installedText(std::optional<std::uint32_t>, bool startTypeChanged,
                          const std::string& service) {
    // The filter takes effect when the cameras' device stacks are next built, and the new
    // service starts with the system.
    std::string text = "Please restart your computer to start web cam protection!";
    if (startTypeChanged) {
        text += " The service " + service + " was set to start automatically.";
    }
    return text;
}
