// Changes of the machine's network as the kernel announces them over rtnetlink: an address
// added to or removed from an interface (IPv6 temporary addresses aside), or a default route of
// the main table that appears or goes. Tunnel (TUN) interfaces are left out, so that a VPN engine
// bringing up its own interface, addresses and routes does not count as a change of the network it
// runs over.
#pragma once

#include <cstddef>
#include <set>
#include <span>
#include <string>

#include "base/error.h"
#include "base/files.h"

namespace corvane::netlink {

// What the kernel has said so far, kept so that a message repeating a known fact (an address's
// lifetimes renewed, a route replaced by the same one) is no change.
class NetworkFacts {
 public:
  // Takes in one datagram of rtnetlink messages; true when an address or a default route of a
  // non-TUN interface appeared or went. Links are only remembered (which ones are TUN). A
  // malformed message ends the datagram's reading, keeping what came before it.
  bool Apply(std::span<const std::byte> datagram);

 private:
  std::set<int> tun_interfaces_;
  std::set<std::string> facts_;
};

class ChangeWatch {
 public:
  // Subscribes to link, address and route changes, then reads the current links, addresses and
  // routes as the baseline (each listing bounded in time and size). Fails when the kernel
  // refuses the socket.
  static Result<ChangeWatch> Open();

  // Readable while announcements wait; poll it, then call Drain. -1 (which poll skips) once the
  // socket has failed.
  int fd() const { return socket_.get(); }

  // Reads what waits (without blocking, at most a bounded number of datagrams); true when the
  // network changed. Announcements the kernel dropped for want of buffer space count as a
  // change, and the baseline is read again; any other failure of the socket ends the watch.
  bool Drain();

 private:
  files::UniqueFd socket_;
  NetworkFacts facts_;
};

}  // namespace corvane::netlink
