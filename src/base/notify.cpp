/*
 * Reads the service manager's environment once into a Notifier, then sends each message as its own
 * datagram over a fresh socket. Send relies on FromEnvironment having checked the name's length,
 * since it copies it into sun_path unchecked.
 */
#include "base/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"

namespace corvane::notify {
namespace {

// Only all-digit text parses, so "", "-1", "+5" and "0" all give nothing.
std::optional<long long> PositiveNumber(std::string_view s) {
  const std::optional<long long> value =
      text::IsDigits(s) ? text::ParseInteger<long long>(s) : std::nullopt;
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

}  // namespace

Notifier Notifier::FromEnvironment() {
  Notifier notifier;
  const std::string socket = process::Getenv("NOTIFY_SOCKET");
  // Strictly smaller than sun_path leaves room for the terminator a path name is sent with.
  const bool usable = (socket.starts_with('/') || socket.starts_with('@')) &&
                      socket.size() < sizeof(sockaddr_un::sun_path);
  if (usable) notifier.socket_ = socket;

  const std::string watchdog_pid = process::Getenv("WATCHDOG_PID");
  // A WATCHDOG_PID that is set but not a number gives nothing, which never equals this process, so
  // the watchdog is dropped.
  const bool for_us =
      watchdog_pid.empty() || PositiveNumber(watchdog_pid) == static_cast<long long>(::getpid());
  if (auto usec = PositiveNumber(process::Getenv("WATCHDOG_USEC")); usec && for_us) {
    notifier.watchdog_ = std::chrono::microseconds(*usec);
  }
  return notifier;
}

Result<void> Notifier::Send(std::string_view message) const {
  if (!enabled()) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_.data(), socket_.size());
  // An abstract name starts with a zero byte and its length, not a terminator, ends it.
  if (socket_.front() == '@') address.sun_path[0] = '\0';
  // A path "/run/n" counts offsetof plus 7 bytes, while "@n" counts only offsetof plus 2.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size() +
                                             (socket_.front() == '@' ? 0 : 1));

  files::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(ErrnoError(errno, "socket", socket_));
  if (::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address), length) < 0) {
    return Fail(ErrnoError(errno, "sendto", socket_));
  }
  return {};
}

}  // namespace corvane::notify
