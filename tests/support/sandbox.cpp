/*
 * Creates a unique temporary directory under TMPDIR (or /tmp) with a home subdirectory, and
 * removes it recursively when the Sandbox goes away. Every path and environment value is derived
 * from root_. ScopedEnv saves each variable's earlier value before changing it and replays the
 * saved values in reverse when it goes away.
 */
#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace corvane::testsupport {

Sandbox::Sandbox() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp fills in the trailing XXXXXX in place, so pattern becomes the created path, e.g.
  // /tmp/corvane-test-a1B2c3.
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/corvane-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    // root_ stays empty, so the destructor skips removal.
    return;
  }
  root_ = pattern;
  if (::mkdir(home().c_str(), 0755) != 0) {
    ADD_FAILURE() << "mkdir " << home() << ": " << std::strerror(errno);
  }
}

Sandbox::~Sandbox() {
  if (root_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
  if (ec) ADD_FAILURE() << "cannot remove the sandbox " << root_ << ": " << ec.message();
}

std::string Sandbox::Path(const std::string& relative) const { return root_ + "/" + relative; }

std::map<std::string, std::string> Sandbox::Env() const {
  return {{"HOME", home()}, {"XDG_CONFIG_HOME", config_home()}, {"XDG_STATE_HOME", state_home()}};
}

void Sandbox::GiveTo(RunAs user) const {
  std::error_code ec;
  auto chown = [&](const std::filesystem::path& p) {
    // lchown changes a symlink itself rather than its target, so links pointing outside the tree
    // leave their targets alone.
    if (::lchown(p.c_str(), user.uid, user.gid) != 0) {
      ADD_FAILURE() << "lchown " << p << ": " << std::strerror(errno);
    }
  };
  chown(root_);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_, ec)) {
    chown(entry.path());
  }
  if (ec) ADD_FAILURE() << "cannot walk " << root_ << ": " << ec.message();
}

ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& changes) {
  for (const auto& [name, value] : changes) Set(name, value);
}

ScopedEnv::~ScopedEnv() {
  // Restore in reverse, so a variable changed twice gets its first earlier value back.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::Set(const std::string& name, std::optional<std::string> value) {
  const char* old = std::getenv(name.c_str());
  // Every call appends an entry, even for a name already saved. For example, with A unset,
  // Set(A,"1") and then Set(A,"2") save (A, nullopt) and (A, "1"); the reverse restore sets "1"
  // and then unsets A, so A ends unset.
  saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace corvane::testsupport
