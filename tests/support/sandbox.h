// A private directory tree per test, and scoped environment changes.
//
// A Sandbox is a fresh temporary directory holding a home directory and the XDG roots, removed
// with everything in it when the Sandbox goes away:
//
//   <root>/home           HOME
//   <root>/config         XDG_CONFIG_HOME   (so the configuration directory is
//   <root>/config/corvane) <root>/state          XDG_STATE_HOME    (so the state directory is
//   <root>/state/corvane)
//
// Only <root> and <root>/home exist at first; the program under test creates the rest.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/run.h"

namespace corvane::testsupport {

class Sandbox {
 public:
  Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox();

  const std::string& root() const { return root_; }
  // <root>/<relative>.
  std::string Path(const std::string& relative) const;
  std::string home() const { return Path("home"); }
  std::string config_home() const { return Path("config"); }
  std::string state_home() const { return Path("state"); }
  // The program's configuration and state directories under the XDG roots.
  std::string config_dir() const { return Path("config/corvane"); }
  std::string state_dir() const { return Path("state/corvane"); }
  std::string settings_path() const { return config_dir() + "/settings.json"; }
  std::string session_path() const { return config_dir() + "/session.json"; }

  // HOME, XDG_CONFIG_HOME and XDG_STATE_HOME pointing into the sandbox, ready for
  // RunOptions::env; add or erase entries as the test needs.
  std::map<std::string, std::string> Env() const;

  // Hands the whole tree (what exists now) to `user`, so a program run as that user can work
  // in it.
  void GiveTo(RunAs user) const;

 private:
  std::string root_;
};

// Sets (or, with nullopt, unsets) environment variables of the test process and restores the
// earlier values when it goes away. For in-process tests of code that reads the environment.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& changes);
  ScopedEnv(std::initializer_list<std::pair<const std::string, std::optional<std::string>>> changes)
      : ScopedEnv(std::map<std::string, std::optional<std::string>>(changes)) {}
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  // Sets `name` to `value`, or unsets it with nullopt, remembering the first earlier value.
  void Set(const std::string& name, std::optional<std::string> value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace corvane::testsupport
