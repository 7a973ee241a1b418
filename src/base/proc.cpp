/*
 * Reads the kernel's /proc text and parses its formats. ReadFile reads a file whole under a size
 * cap and feeds BootTime and StatFields; Fields splits a line on blanks and is the tokenizer under
 * every table parser. SocketInodes lists a process's descriptors, resolves each with ReadLink and
 * keeps those SocketInode accepts. TcpSockets and ParseSocketAddress return views into the
 * caller's text, so that text must outlive their results.
 */
#include "base/proc.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/text.h"

namespace corvane::proc {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The fields of a line, split on blanks.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    // Runs of blanks are skipped, so leading, trailing or repeated blanks give no empty fields: "
    // a\tb " yields {"a", "b"}.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<std::string> ReadFile(const std::string& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content;
  char buffer[64 * 1024];
  // The last, partial chunk makes read fail, but gcount still holds its bytes: a 70000-byte file
  // arrives as 65536 then 4464.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    // The cap is tested before appending, so a file of exactly max_bytes is accepted.
    if (content.size() + static_cast<std::size_t>(in.gcount()) > max_bytes) return std::nullopt;
    content.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  // Only bad() marks an I/O error; eof and fail end every successful read.
  if (in.bad()) return std::nullopt;
  return content;
}

Result<std::string> ReadLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return Fail(ErrnoError(errno, "readlink", path));
    // readlink adds no terminator and fills at most the buffer, so a result that fills it may be
    // cut: a 256-byte target doubles the room to 512 and reads again.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    // The link may have been cut short; try again with more room.
    target.resize(target.size() * 2);
  }
}

std::optional<std::string> SocketInode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
  // "socket:[]" and "socket:[" followed by "]" alone hold no inode.
  if (link.size() <= kPrefix.size() + 1) return std::nullopt;
  return std::string(link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1));
}

std::set<std::string> SocketInodes(std::int64_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // Descriptors closed while the directory is walked cannot be read and are skipped; ec turns an
    // unreadable directory into an empty walk.
    if (auto link = ReadLink(entry.path().string())) {
      if (auto inode = SocketInode(*link)) inodes.insert(std::move(*inode));
    }
  }
  return inodes;
}

std::optional<SocketAddress> ParseSocketAddress(std::string_view field) {
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The port is hex: "0100007F:1F90" gives address "0100007F" and port 8080. A leading '+' and
  // values above 0xFFFF are refused.
  const std::optional<unsigned> port = text::ParseInteger<unsigned>(field.substr(colon + 1), 16);
  if (!port || field.substr(colon + 1).starts_with('+') || *port > 0xFFFF) return std::nullopt;
  return SocketAddress{field.substr(0, colon), static_cast<int>(*port)};
}

std::vector<TcpSocket> TcpSockets(std::string_view table) {
  // Rows of "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid
  // timeout inode ..."; 0A is the listening state.
  std::vector<TcpSocket> sockets;
  std::size_t start = 0;
  while (start < table.size()) {
    std::size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    const std::vector<std::string_view> f = Fields(table.substr(start, end - start));
    start = end + 1;
    // Columns used: f[1] is the local address, f[3] the state, f[9] the inode.
    if (f.size() < 10 || f[0] == "sl") continue;
    sockets.push_back(TcpSocket{f[1], f[3] == "0A", f[9]});
  }
  return sockets;
}

std::optional<long long> BootTime() {
  const std::optional<std::string> stat = ReadFile("/proc/stat");
  if (!stat) return std::nullopt;
  std::size_t start = 0;
  while (start < stat->size()) {
    std::size_t end = stat->find('\n', start);
    if (end == std::string::npos) end = stat->size();
    const std::vector<std::string_view> f =
        Fields(std::string_view(*stat).substr(start, end - start));
    start = end + 1;
    // Only a line of exactly two fields headed "btime" counts.
    if (f.size() == 2 && f[0] == "btime") return text::ParseInteger<long long>(f[1]);
  }
  return std::nullopt;
}

std::vector<std::string> StatFields(std::int64_t pid) {
  const std::optional<std::string> stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return {};
  // "pid (comm) state ppid ...": the fields are counted from the last ')'.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string> fields;
  for (std::string_view f : Fields(std::string_view(*stat).substr(close + 1)))
    fields.emplace_back(f);
  return fields;
}

}  // namespace corvane::proc
