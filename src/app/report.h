// The trouble report: a .tar.gz a user can share, holding the doctor's findings, the tails of
// the engine and console logs, the settings, the session and the runtime configuration with
// every secret removed, the machine's addresses, routes and rules, and the versions.
#pragma once

#include <string>
#include <vector>

#include "app/service.h"
#include "base/json.h"

namespace corvane::app {

// What the report holds besides the files it gathers itself.
struct ReportInput {
  std::string DoctorText;
  json::Value DoctorJSON;
  std::string EngineVersion;
};

// How many lines of each log the report keeps.
inline constexpr int kReportLogLines = 500;
// The text that stands where a secret was.
inline constexpr std::string_view kRedacted = "[已移除]";

// Writes the archive to `path` (mode 0600, replacing a file that is there). Secrets never
// reach it: JSON files lose the values of every secret member, and every other text loses any
// occurrence of those values and of the session token.
Result<void> WriteReport(const Service& service, const ReportInput& input, const std::string& path);

// True for a member name that holds a credential: password, token, secret, uuid, private and
// pre-shared keys and their kin, in any letter case.
bool IsSecretKey(std::string_view key);

// `value` with every secret member's value replaced by kRedacted, at any depth; the string
// values removed (all strings under such a member) are added to `removed`.
json::Value RedactSecrets(const json::Value& value, std::vector<std::string>& removed);

// `text` with every occurrence of each secret (as written and as escaped in JSON) replaced by
// kRedacted. Secrets shorter than four bytes are left alone: they would blank ordinary text.
std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace corvane::app
