#include "store/session_store.h"

#include <cmath>

#include "base/files.h"
#include "base/json.h"
#include "base/path.h"

namespace corvane::store {
namespace {

constexpr mode_t kSessionMode = 0600;

// Decodes the file's content; fails when it is not JSON or a member has the wrong type.
Result<UserSession> Decode(std::string_view content) {
  CORVANE_ASSIGN_OR_RETURN(auto value, json::Parse(content));
  CORVANE_ASSIGN_OR_RETURN(auto fields, json::Fields::Of(value));
  UserSession session;
  fields.Read("email", session.Email);
  fields.Read("token", session.Token);
  fields.Read("vip_end_time", session.VipEndTime);
  fields.Read("is_vip", session.IsVIP);
  fields.Read("mb", session.MB);
  CORVANE_TRY(fields.status());
  return session;
}

std::string_view NonFiniteName(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

Result<std::string> Encode(const UserSession& session) {
  // JSON has no form for these; writing null would silently turn the allowance into 0.
  if (!std::isfinite(session.MB)) {
    return Fail("json: unsupported value: " + std::string(NonFiniteName(session.MB)));
  }
  json::Object object;
  object.emplace_back("email", session.Email);
  object.emplace_back("token", session.Token);
  object.emplace_back("vip_end_time", session.VipEndTime);
  object.emplace_back("is_vip", session.IsVIP);
  object.emplace_back("mb", session.MB);
  return json::Write(object);
}

}  // namespace

Result<std::optional<UserSession>> SessionStore::Load() const {
  auto content = files::ReadFile(Path, files::Links::kRefuse);
  if (!content) {
    if (IsNotExist(content.error())) return std::optional<UserSession>();
    return Fail(content.error());
  }
  auto session = Decode(*content);
  if (!session || session->Token.empty()) {
    // An unusable file means nobody is signed in; removing it keeps it from lingering. A failure
    // to remove it changes nothing for the caller.
    (void)Clear();
    return std::optional<UserSession>();
  }
  return std::optional<UserSession>(std::move(*session));
}

Result<void> SessionStore::Save(const UserSession& session) const {
  CORVANE_TRY(files::MkdirPrivate(filepath::Dir(Path), 0755));
  CORVANE_ASSIGN_OR_RETURN(auto encoded, Encode(session));
  // The token goes into a file that only its owner can read from the start, and a file that
  // existed with a looser mode is replaced by one with exactly this mode.
  return files::WriteFileAtomic(Path, encoded, kSessionMode, files::ExistingMode::kReplace);
}

Result<void> SessionStore::Clear() const { return files::RemoveIfExists(Path); }

}  // namespace corvane::store
