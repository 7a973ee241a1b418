#include "app/report.h"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "base/archive.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "singbox/process_manager.h"
#include "singbox/runtime_config.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kFolder = "corvane-report/";
// How much of the end of a log is read to find its last lines.
constexpr std::size_t kMaxLogTailBytes = 1024 * 1024;
// JSON files larger than this are not included.
constexpr std::size_t kMaxJSONFile = 4 * 1024 * 1024;
constexpr std::string_view kWebLogName = "web.log";

// Up to the last `count` lines of the file, read from at most its last kMaxLogTailBytes; a note
// in place of the text when it cannot be read.
std::string logTail(const std::string& path, int count) {
  // Only a regular file: opening a FIFO would wait for a writer.
  auto st = files::Stat(path);
  if (!st || !S_ISREG(st->st_mode)) return fmt::format("（无法读取 {}）\n", path);
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return fmt::format("（无法读取 {}）\n", path);
  const std::streamoff size = in.tellg();
  const std::streamoff start =
      std::max<std::streamoff>(0, size - static_cast<std::streamoff>(kMaxLogTailBytes));
  in.seekg(start);
  std::string text(static_cast<std::size_t>(size - start), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::string_view rest = text;
  // A first line the read began inside of is dropped.
  if (start > 0) {
    const std::size_t feed = rest.find('\n');
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
  }
  std::string_view scan = rest;
  if (scan.ends_with('\n')) scan.remove_suffix(1);
  std::size_t begin = 0;
  int seen = 0;
  for (std::size_t pos = scan.size(); pos > 0;) {
    const std::size_t feed = scan.rfind('\n', pos - 1);
    if (feed == std::string_view::npos) break;
    if (++seen == count) {
      begin = feed + 1;
      break;
    }
    pos = feed;
  }
  return std::string(rest.substr(begin));
}

// A JSON file with its secrets removed, or a note saying why it is left out. The removed values
// are added to `secrets`.
std::string redactedJSONFile(const std::string& path, std::vector<std::string>& secrets) {
  auto st = files::Stat(path);
  if (!st) return fmt::format("（无法读取：{}）\n", st.error().message());
  if (!S_ISREG(st->st_mode) || static_cast<std::size_t>(st->st_size) > kMaxJSONFile) {
    return "（不是普通文件或过大，未包含）\n";
  }
  auto content = files::ReadFile(path);
  if (!content) return fmt::format("（无法读取：{}）\n", content.error().message());
  auto value = json::ParseFirst(*content);
  // A file that cannot be parsed cannot be redacted member by member, so none of it goes in.
  if (!value) return fmt::format("（不是有效的 JSON，未包含：{}）\n", value.error().message());
  return json::Write(RedactSecrets(*value, secrets), {.indent = true}) + "\n";
}

// A program's output, bounded in time and size, for the record.
std::string commandOutput(const std::vector<std::string>& argv) {
  auto run = process::RunAndCollect(argv, {.timeout = 2s, .max_output = 256 * 1024});
  if (!run) return fmt::format("（无法运行：{}）\n", run.error().message());
  std::string out = run->run.output;
  if (run->truncated) out += "\n（输出过长，已截断）\n";
  if (run->timed_out) out += "\n（超时，已结束）\n";
  return out;
}

std::string versions(const ReportInput& input) {
  utsname name{};
  std::string kernel = "unknown";
  if (::uname(&name) == 0)
    kernel = fmt::format("{} {} {}", name.sysname, name.release, name.machine);
  return fmt::format("corvane {}\nsing-box: {}\nkernel: {}\n", CORVANE_VERSION,
                     input.EngineVersion.empty() ? "unknown" : input.EngineVersion, kernel);
}

// The JSON-escaped form of `s` without its quotes, as a secret appears inside JSON text.
std::string jsonEscaped(std::string_view s) {
  std::string quoted;
  json::AppendQuoted(quoted, s);
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  const std::string k = text::ToLowerAscii(key);
  static constexpr std::string_view kExact[] = {
      "password", "passwd", "token",    "secret", "uuid",     "private_key",   "pre_shared_key",
      "psk",      "auth",   "auth_str", "key",    "short_id", "authorization",
  };
  for (std::string_view name : kExact) {
    if (k == name) return true;
  }
  if (k.ends_with("public_key")) return false;
  for (std::string_view suffix : {"password", "secret", "token", "_key", "_psk"}) {
    if (k.ends_with(suffix)) return true;
  }
  return false;
}

namespace {

void collectStrings(const json::Value& value, std::vector<std::string>& out) {
  switch (value.kind()) {
    case json::Kind::kString:
      out.push_back(value.as_string());
      break;
    case json::Kind::kArray:
      for (const json::Value& item : value.as_array()) collectStrings(item, out);
      break;
    case json::Kind::kObject:
      for (const auto& [key, member] : value.as_object()) collectStrings(member, out);
      break;
    default:
      break;
  }
}

}  // namespace

json::Value RedactSecrets(const json::Value& value, std::vector<std::string>& removed) {
  if (value.is_array()) {
    json::Array items;
    for (const json::Value& item : value.as_array()) items.push_back(RedactSecrets(item, removed));
    return items;
  }
  if (!value.is_object()) return value;
  json::Object members;
  for (const auto& [key, member] : value.as_object()) {
    if (IsSecretKey(key) && !member.is_null()) {
      collectStrings(member, removed);
      members.emplace_back(key, std::string(kRedacted));
    } else {
      members.emplace_back(key, RedactSecrets(member, removed));
    }
  }
  return members;
}

std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets) {
  std::vector<std::string> forms;
  for (const std::string& secret : secrets) {
    if (secret.size() < 4) continue;
    forms.push_back(secret);
    forms.push_back(jsonEscaped(secret));
  }
  // Longest first, so a secret that contains another is removed whole.
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& form : forms) {
    for (std::size_t at = text.find(form); at != std::string::npos;
         at = text.find(form, at + kRedacted.size())) {
      text.replace(at, form.size(), kRedacted);
    }
  }
  return text;
}

Result<void> WriteReport(const Service& service, const ReportInput& input,
                         const std::string& path) {
  std::vector<std::string> secrets;
  if (auto session = service.Session.Load(); session && *session) {
    secrets.push_back((*session)->Token);
  }
  const std::string runtime =
      redactedJSONFile(service.StateDir + "/" + std::string(singbox::kRuntimeConfigName), secrets);
  const std::string session = redactedJSONFile(service.Session.Path, secrets);
  const std::string settings = redactedJSONFile(service.Settings.Path, secrets);

  std::vector<archive::TarEntry> entries = {
      {"doctor.txt", input.DoctorText},
      {"doctor.json", json::Write(input.DoctorJSON, {.indent = true}) + "\n"},
      {"versions.txt", versions(input)},
      {"settings.json", settings},
      {"session.json", session},
      {"singbox.runtime.json", runtime},
      {"sing-box.log",
       logTail(service.StateDir + "/" + std::string(singbox::kLogFileName), kReportLogLines)},
      {"web.log", logTail(service.StateDir + "/" + std::string(kWebLogName), kReportLogLines)},
      {"ip-addr.txt", commandOutput({"ip", "addr"})},
      {"ip-route.txt", commandOutput({"ip", "route"})},
      {"ip-rule.txt", commandOutput({"ip", "rule"})},
  };
  for (archive::TarEntry& entry : entries) {
    entry.name = std::string(kFolder) + entry.name;
    entry.content = ScrubSecrets(std::move(entry.content), secrets);
    entry.mode = 0600;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  CORVANE_ASSIGN_OR_RETURN(auto tar, archive::Tar(entries, now));
  CORVANE_ASSIGN_OR_RETURN(auto gz, archive::Gzip(tar));
  return files::WriteFileAtomic(path, gz, 0600, files::ExistingMode::kReplace);
}

}  // namespace corvane::app
