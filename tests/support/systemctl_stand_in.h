#pragma once

#include <filesystem>

// A stand-in for systemctl in `folder`, answering as systemd would for the units in
// <folder>/systemd: it records every call in systemctl.log; `show --property=LoadState`
// says "masked" for a unit linked to /dev/null, "loaded" for a unit there (or in
// <folder>/packaged, as a package's), else "not-found"; is-enabled and is-active follow the
// marker files `enabled` and `active`, which enable and start make (enable --now both). Any other
// command says what systemctl.message holds and exits with the status in systemctl.status (0 when
// there is none). Runnable by every user.
std::filesystem::path writeSystemctlStandIn(const std::filesystem::path& folder);
