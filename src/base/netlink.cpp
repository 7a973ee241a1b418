#include "base/netlink.h"

#include <fmt/format.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace corvane::netlink {
namespace {

using namespace std::chrono_literals;

// Large enough for any datagram the kernel sends on this socket.
constexpr std::size_t kDatagramBytes = 64 * 1024;
// Room for a burst of announcements before the kernel drops some.
constexpr int kReceiveBufferBytes = 1 << 20;
// How many datagrams one Drain reads before it lets the caller look at anything else.
constexpr int kDatagramsPerDrain = 256;
// How long one listing (links, addresses, routes) may take as a whole.
constexpr auto kListingTime = 3s;

// An attribute list, walked with the kernel's own bounds checks.
template <typename Visit>
void forEachAttribute(const rtattr* first, int length, Visit&& visit) {
  for (const rtattr* attr = first; RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
    visit(attr);
  }
}

std::string_view payloadOf(const rtattr* attr) {
  return {static_cast<const char*>(RTA_DATA(attr)), RTA_PAYLOAD(attr)};
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    out += text::kLowerHexDigits[c >> 4];
    out += text::kLowerHexDigits[c & 0xf];
  }
  return out;
}

std::optional<std::uint32_t> u32Of(const rtattr* attr) {
  if (RTA_PAYLOAD(attr) < sizeof(std::uint32_t)) return std::nullopt;
  std::uint32_t value = 0;
  std::memcpy(&value, RTA_DATA(attr), sizeof value);
  return value;
}

bool isTunLink(const nlmsghdr* message) {
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
  bool tun = false;
  forEachAttribute(IFLA_RTA(info), static_cast<int>(IFLA_PAYLOAD(message)), [&](const rtattr* a) {
    if (a->rta_type != IFLA_LINKINFO) return;
    forEachAttribute(static_cast<const rtattr*>(RTA_DATA(a)), static_cast<int>(RTA_PAYLOAD(a)),
                     [&](const rtattr* inner) {
                       if (inner->rta_type != IFLA_INFO_KIND) return;
                       std::string_view kind = payloadOf(inner);
                       if (!kind.empty() && kind.back() == '\0') kind.remove_suffix(1);
                       tun = tun || kind == "tun";
                     });
  });
  return tun;
}

// "addr <family> <interface> <local>/<address>/<prefix length>" for an address message; nothing
// for an IPv6 temporary address, which the kernel replaces on its own schedule for privacy while
// the network stays the same.
std::optional<std::string> addressFact(const nlmsghdr* message, int& interface) {
  const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
  interface = static_cast<int>(info->ifa_index);
  std::uint32_t flags = info->ifa_flags;
  std::string local, address;
  forEachAttribute(IFA_RTA(info), static_cast<int>(IFA_PAYLOAD(message)), [&](const rtattr* a) {
    if (a->rta_type == IFA_LOCAL) local = hex(payloadOf(a));
    if (a->rta_type == IFA_ADDRESS) address = hex(payloadOf(a));
    if (a->rta_type == IFA_FLAGS) flags = u32Of(a).value_or(flags);
  });
  if ((flags & IFA_F_TEMPORARY) != 0) return std::nullopt;
  return fmt::format("addr {} {} {}/{}/{}", info->ifa_family, interface, local, address,
                     info->ifa_prefixlen);
}

// "route <family> <interface> <gateway> <metric>" for a default route of the main table; nothing
// for any other route.
std::optional<std::string> defaultRouteFact(const nlmsghdr* message, int& interface) {
  const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(message));
  std::uint32_t table = info->rtm_table;
  std::uint32_t oif = 0, metric = 0;
  std::string gateway;
  forEachAttribute(RTM_RTA(info), static_cast<int>(RTM_PAYLOAD(message)), [&](const rtattr* a) {
    if (a->rta_type == RTA_TABLE) table = u32Of(a).value_or(table);
    if (a->rta_type == RTA_OIF) oif = u32Of(a).value_or(0);
    if (a->rta_type == RTA_PRIORITY) metric = u32Of(a).value_or(0);
    if (a->rta_type == RTA_GATEWAY) gateway = hex(payloadOf(a));
  });
  if (table != RT_TABLE_MAIN || info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST) {
    return std::nullopt;
  }
  interface = static_cast<int>(oif);
  return fmt::format("route {} {} {} {}", info->rtm_family, oif, gateway, metric);
}

// The interface a fact names (its third word).
int interfaceOf(const std::string& fact) {
  const std::size_t first = fact.find(' ');
  const std::size_t second = fact.find(' ', first + 1);
  return std::atoi(fact.c_str() + second + 1);
}

}  // namespace

bool NetworkFacts::Apply(std::span<const std::byte> datagram) {
  // The kernel's macros read the headers in place: give them aligned memory.
  std::vector<std::uint64_t> aligned(datagram.size() / 8 + 1);
  std::memcpy(aligned.data(), datagram.data(), datagram.size());
  bool changed = false;
  int length = static_cast<int>(datagram.size());
  for (const auto* message = reinterpret_cast<const nlmsghdr*>(aligned.data());
       NLMSG_OK(message, length); message = NLMSG_NEXT(message, length)) {
    const std::uint16_t type = message->nlmsg_type;
    int interface = 0;
    if (type == RTM_NEWLINK || type == RTM_DELLINK) {
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) break;
      const int index = static_cast<const ifinfomsg*>(NLMSG_DATA(message))->ifi_index;
      if (type == RTM_NEWLINK && isTunLink(message)) tun_interfaces_.insert(index);
      // Routes through a removed interface go without an announcement of their own.
      if (type == RTM_DELLINK && !tun_interfaces_.contains(index)) {
        changed |= std::erase_if(facts_, [&](const auto& f) { return interfaceOf(f) == index; });
      }
      continue;
    }
    std::optional<std::string> fact;
    if (type == RTM_NEWADDR || type == RTM_DELADDR) {
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) break;
      fact = addressFact(message, interface);
    } else if (type == RTM_NEWROUTE || type == RTM_DELROUTE) {
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) break;
      fact = defaultRouteFact(message, interface);
    }
    if (!fact || tun_interfaces_.contains(interface)) continue;
    if (type == RTM_NEWADDR || type == RTM_NEWROUTE) {
      changed |= facts_.insert(*fact).second;
    } else {
      changed |= facts_.erase(*fact) > 0;
    }
  }
  return changed;
}

namespace {

files::UniqueFd openSocket(std::uint32_t groups, int flags) {
  files::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | flags, NETLINK_ROUTE));
  if (!fd) return fd;
  sockaddr_nl address{.nl_family = AF_NETLINK, .nl_pad = 0, .nl_pid = 0, .nl_groups = groups};
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// One datagram from the kernel (never from another process); its size, 0 for one to skip, or
// -1 with errno set.
ssize_t receiveFromKernel(int fd, std::vector<std::byte>& buffer, int flags) {
  sockaddr_nl from{};
  socklen_t from_length = sizeof from;
  const ssize_t got = files::RetryOnEintr([&] {
    return ::recvfrom(fd, buffer.data(), buffer.size(), flags | MSG_TRUNC,
                      reinterpret_cast<sockaddr*>(&from), &from_length);
  });
  if (got < 0) return -1;
  if (static_cast<std::size_t>(got) > buffer.size()) {
    errno = ENOBUFS;
    return -1;
  }
  return from.nl_pid == 0 ? got : 0;
}

// Lists the links, addresses and routes into `facts` over a socket of its own.
Result<void> readBaseline(NetworkFacts& facts) {
  files::UniqueFd fd = openSocket(0, 0);
  if (!fd) return Fail(ErrnoError(errno, "rtnetlink", ""));
  const timeval limit{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<std::byte> buffer(kDatagramBytes);
  std::uint32_t sequence = 0;
  for (const std::uint16_t type : {RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE}) {
    struct {
      nlmsghdr header;
      rtgenmsg body;
    } request{};
    request.header = {.nlmsg_len = sizeof request,
                      .nlmsg_type = type,
                      .nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP,
                      .nlmsg_seq = ++sequence,
                      .nlmsg_pid = 0};
    request.body.rtgen_family = AF_UNSPEC;
    if (::send(fd.get(), &request, sizeof request, 0) < 0) {
      return Fail(ErrnoError(errno, "rtnetlink", ""));
    }
    const auto deadline = std::chrono::steady_clock::now() + kListingTime;
    for (bool done = false; !done;) {
      if (std::chrono::steady_clock::now() >= deadline) return Fail("rtnetlink: 读取超时");
      const ssize_t got = receiveFromKernel(fd.get(), buffer, 0);
      if (got < 0) return Fail(ErrnoError(errno, "rtnetlink", ""));
      const std::span<const std::byte> datagram(buffer.data(), static_cast<std::size_t>(got));
      (void)facts.Apply(datagram);
      int length = static_cast<int>(got);
      for (const auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data());
           NLMSG_OK(message, length); message = NLMSG_NEXT(message, length)) {
        if (message->nlmsg_seq != sequence) continue;
        done = done || message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR;
      }
    }
  }
  return {};
}

}  // namespace

Result<ChangeWatch> ChangeWatch::Open() {
  ChangeWatch watch;
  watch.socket_ = openSocket(
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE,
      SOCK_NONBLOCK);
  if (!watch.socket_) return Fail(ErrnoError(errno, "rtnetlink", ""));
  ::setsockopt(watch.socket_.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes,
               sizeof kReceiveBufferBytes);
  // Subscribed first: whatever changes during the listing is announced after it.
  CORVANE_TRY(readBaseline(watch.facts_));
  return watch;
}

bool ChangeWatch::Drain() {
  std::vector<std::byte> buffer(kDatagramBytes);
  bool changed = false;
  for (int i = 0; i < kDatagramsPerDrain; ++i) {
    const ssize_t got = receiveFromKernel(socket_.get(), buffer, MSG_DONTWAIT);
    if (got < 0 && errno == ENOBUFS) {
      // Announcements were lost: what is known may be out of date.
      changed = true;
      facts_ = NetworkFacts();
      (void)readBaseline(facts_);
      continue;
    }
    if (got < 0) {
      // A socket that fails otherwise would stay readable for nothing: it is given up.
      if (errno != EAGAIN && errno != EWOULDBLOCK) socket_.reset();
      break;
    }
    changed |=
        facts_.Apply(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(got)));
  }
  return changed;
}

}  // namespace corvane::netlink
