// Readiness and watchdog messages to a service manager over its notification socket: the
// datagram socket named by NOTIFY_SOCKET (a path, or "@name" in the abstract namespace). Without
// the variable every message is silently dropped, so callers need not ask whether they run under
// a service manager.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::notify {

class Notifier {
 public:
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID. A socket name that is neither absolute
  // nor abstract, or too long for a socket address, disables the notifier. The watchdog counts
  // only when WATCHDOG_USEC is a positive number and WATCHDOG_PID is absent or this process.
  static Notifier FromEnvironment();

  bool enabled() const { return !socket_.empty(); }

  // How often the manager expects "WATCHDOG=1"; nothing when it watches nothing.
  std::optional<std::chrono::microseconds> watchdog() const { return watchdog_; }

  // Sends `message` (newline-separated "KEY=value" assignments) as one datagram. Does nothing
  // when disabled; fails with the socket's error otherwise.
  Result<void> Send(std::string_view message) const;

 private:
  std::string socket_;
  std::optional<std::chrono::microseconds> watchdog_;
};

}  // namespace corvane::notify
