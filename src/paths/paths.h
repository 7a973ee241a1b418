// Where the program keeps its files and where it finds the sing-box engine. Locations come from
// the environment (XDG_CONFIG_HOME, XDG_STATE_HOME, HOME, CORVANE_SINGBOX_DIR) and from the
// running executable's own path; nothing here creates or checks a directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::paths {

// $XDG_CONFIG_HOME/corvane, else $HOME/.config/corvane; fails with "$HOME is not defined" when
// both are empty or unset.
Result<std::string> ConfigDir();

// $XDG_STATE_HOME/corvane, else $HOME/.local/state/corvane; fails with "$HOME is not defined"
// when both are empty or unset.
Result<std::string> StateDir();

// The settings file in the configuration directory, or ConfigDir's error.
Result<std::string> SettingsPath();

// The session file in the configuration directory, or ConfigDir's error.
Result<std::string> SessionPath();

// Where to look for the engine, in order: $CORVANE_SINGBOX_DIR (when non-empty), the
// executable directory's "singbox" and the executable directory itself (when the executable is
// known), and "singbox" in the working directory (when it is known). Never fails; duplicates
// are kept.
std::vector<std::string> CandidateSingboxDirs();

// The first candidate holding the three template files, else the executable directory's
// "singbox" (or the relative "singbox" when the executable is unknown). Never fails.
std::string SingboxDir();

// The files the engine directory must hold besides the engine itself.
inline constexpr std::string_view kSingboxTemplateFiles[] = {"config.json", "geoip_cn.srs",
                                                             "geosite_cn.srs"};

// True when every one of kSingboxTemplateFiles is present in `dir`.
bool HasSingboxTemplateFiles(const std::string& dir);

// True when the template files and the "sing-box" executable are all present in `dir`.
bool HasSingboxRuntimeFiles(const std::string& dir);

}  // namespace corvane::paths
