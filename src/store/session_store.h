// The signed-in account's session kept in session.json, a file that holds a bearer credential and
// so is only ever readable by its owner (mode 0600). The store holds only the file's path: every
// call reads, writes or removes the whole file.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace corvane::store {

// The record kept in the session file.
struct UserSession {
  // The account's e-mail address as sent at login (trimmed).
  std::string Email;
  // The session token as the account service returned it (not trimmed).
  std::string Token;
  // The membership end time exactly as the account service sent it; never parsed.
  std::string VipEndTime;
  bool IsVIP = false;
  // The remaining data allowance in megabytes.
  double MB = 0;
};

struct SessionStore {
  // The full path of session.json.
  std::string Path;

  // The saved session, or nothing when nobody is signed in. A file that cannot be decoded, or
  // whose token is empty, is deleted and counts as no session; a missing file is no session.
  // Any other read failure is returned.
  Result<std::optional<UserSession>> Load() const;

  // Writes the session as one compact JSON object without a trailing line feed, creating missing
  // directories (0755). The file is replaced as a whole (readers never see it half written) and
  // has mode 0600 even when it existed with another; the token is never readable by others.
  Result<void> Save(const UserSession& session) const;

  // Deletes the session file; a file that does not exist counts as success.
  Result<void> Clear() const;
};

}  // namespace corvane::store
