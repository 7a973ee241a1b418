/*
 * Works out where the program's configuration and state files live, from the XDG variables or
 * HOME, and finds the sing-box engine directory by testing a fixed list of candidates. ConfigDir
 * and StateDir fall back to HOME only when their XDG variable is empty or unset. SettingsPath and
 * SessionPath build on ConfigDir and pass its error on unchanged. SingboxDir walks
 * CandidateSingboxDirs in order and keeps the first one holding every template file, so an earlier
 * candidate wins even when a later one also qualifies.
 */
#include "paths/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/files.h"
#include "base/path.h"
#include "base/process.h"

namespace corvane::paths {
namespace {

constexpr std::string_view kAppName = "corvane";
constexpr std::string_view kSingboxSubdir = "singbox";
constexpr std::string_view kEngineExecutable = "sing-box";

// An empty HOME fails the same way as a missing one, since only emptiness is tested.
Result<std::string> HomeDir() {
  std::string home = process::Getenv("HOME");
  if (home.empty()) return Fail("$HOME is not defined");
  return home;
}

Result<std::string> WorkingDir() {
  // getcwd fails with ERANGE when the buffer is too short, so the buffer doubles (4096, 8192, ...)
  // until the path fits; any other errno ends the attempt.
  std::string buffer(4096, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return Fail(ErrnoError(errno, "getwd", ""));
    buffer.resize(buffer.size() * 2);
  }
  // getcwd leaves a NUL after the path, so cutting there drops the unused zero bytes of the
  // buffer.
  buffer.resize(buffer.find('\0'));
  return buffer;
}

}  // namespace

Result<std::string> ConfigDir() {
  std::string xdg = process::Getenv("XDG_CONFIG_HOME");
  if (!xdg.empty()) return filepath::Join({xdg, kAppName});
  CORVANE_ASSIGN_OR_RETURN(auto home, HomeDir());
  return filepath::Join({home, ".config", kAppName});
}

Result<std::string> StateDir() {
  std::string xdg = process::Getenv("XDG_STATE_HOME");
  if (!xdg.empty()) return filepath::Join({xdg, kAppName});
  CORVANE_ASSIGN_OR_RETURN(auto home, HomeDir());
  return filepath::Join({home, ".local", "state", kAppName});
}

Result<std::string> SettingsPath() {
  auto dir = ConfigDir();
  if (!dir) return dir;
  return filepath::Join({*dir, "settings.json"});
}

Result<std::string> SessionPath() {
  auto dir = ConfigDir();
  if (!dir) return dir;
  return filepath::Join({*dir, "session.json"});
}

std::vector<std::string> CandidateSingboxDirs() {
  std::vector<std::string> candidates;
  std::string from_env = process::Getenv("CORVANE_SINGBOX_DIR");
  if (!from_env.empty()) candidates.push_back(from_env);
  // The engine's own subdirectory comes before the bare executable directory, so it wins when both
  // hold the templates.
  if (auto exe_dir = process::ExecutableDir()) {
    candidates.push_back(filepath::Join({*exe_dir, kSingboxSubdir}));
    candidates.push_back(*exe_dir);
  }
  // A working directory that cannot be read just leaves this candidate out.
  if (auto cwd = WorkingDir()) candidates.push_back(filepath::Join({*cwd, kSingboxSubdir}));
  return candidates;
}

std::string SingboxDir() {
  for (const std::string& dir : CandidateSingboxDirs()) {
    // The runtime files include the template files, so the template test alone decides.
    if (HasSingboxTemplateFiles(dir)) return dir;
  }
  // With no qualifying candidate, the result is a location that does not hold the templates, so
  // callers still get a path to report or fill.
  if (auto exe_dir = process::ExecutableDir()) return filepath::Join({*exe_dir, kSingboxSubdir});
  return std::string(kSingboxSubdir);
}

bool HasSingboxTemplateFiles(const std::string& dir) {
  for (std::string_view name : kSingboxTemplateFiles) {
    if (!files::FileExists(filepath::Join({dir, name}))) return false;
  }
  return true;
}

bool HasSingboxRuntimeFiles(const std::string& dir) {
  // The template test runs first, so the executable is looked for only in a directory that already
  // has every template file.
  return HasSingboxTemplateFiles(dir) &&
         files::FileExists(filepath::Join({dir, kEngineExecutable}));
}

}  // namespace corvane::paths
