// Start at boot: the template unit corvane@.service instantiated for the current user, enabled,
// disabled and reported through systemctl.
#pragma once

#include <string>

#include "base/error.h"

namespace corvane::app {

// What systemd says about the current user's unit. The words are systemctl's (is-enabled:
// "enabled", "disabled", "masked", "not-found", ...; is-active: "active", "inactive", "failed",
// ...), or "unknown" when its answer is not such a word.
struct AutostartState {
  std::string Unit;
  std::string Enabled;
  std::string Active;
};

// corvane@<user>.service for the user this process runs as; for root run through sudo, the user
// who ran sudo. Fails when the user has no name.
Result<std::string> AutostartUnit();

// Enables and starts (`on`) or disables and stops the unit (`systemctl enable --now` or
// `disable --now`) and returns what systemctl printed. Fails with a clear message without
// running anything when systemd does not run the machine (/run/systemd/system missing), when
// systemctl is not on PATH, or when the process is not root: the message then names the exact
// command to run with sudo. A systemctl that fails or outlives its time limit is reported with
// its output.
Result<std::string> SetAutostart(bool on);

// The unit's state (`systemctl is-enabled`, `systemctl is-active`); fails as SetAutostart does
// where systemd or systemctl is missing.
Result<AutostartState> GetAutostart();

}  // namespace corvane::app
