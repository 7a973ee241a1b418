/*
 * File helpers for test assertions. They record problems with ADD_FAILURE and keep going,
 * returning "" or -1 instead.
 */
#include "support/fs.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane::testsupport {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path << ": " << std::strerror(errno);
    return "";
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent, and no directory is created.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) {
    ADD_FAILURE() << "cannot create " << parent << ": " << ec.message();
    return;
  }
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // The flush detects write errors while the stream is still open. The scope closes the file
    // before chmod runs.
    if (!out.flush()) {
      ADD_FAILURE() << "cannot write " << path << ": " << std::strerror(errno);
      return;
    }
  }
  // An existing file keeps its old mode until this call, since opening with trunc does not change
  // permissions.
  if (::chmod(path.c_str(), mode) != 0) {
    ADD_FAILURE() << "chmod " << path << ": " << std::strerror(errno);
  }
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

int FileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "stat " << path << ": " << std::strerror(errno);
    return -1;
  }
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so a
  // regular 0600 file gives 0600.
  return static_cast<int>(st.st_mode & 07777);
}

std::size_t ThreadCount() {
  std::size_t count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

}  // namespace corvane::testsupport
