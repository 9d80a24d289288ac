#pragma once

// What the installation's success box says, which differs by platform: where the driver
// follows the filter lists as they are written (tarqd), the cameras are guarded at once;
// where the filter takes effect when the device stacks are next built (Windows), only after a
// restart.

#include <cstdint>
#include <optional>
#include <string>

// The box's informative text. guardedCameras: what the driver says it guards now (none: it
// did not say); startTypeChanged: an existing service named service was set to start at boot.
std::string installedText(std::optional<std::uint32_t> guardedCameras, bool startTypeChanged,
                          const std::string& service);
