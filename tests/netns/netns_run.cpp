// netns-run COMMAND [ARG]...: runs COMMAND in a network namespace of its own whose only
// interface is a loopback that is up. Tests that start engines on the fixed ports (or consoles,
// or listeners a port check must find) run through it, so they neither collide with each other
// nor with a real VPN on the machine, and can run in parallel.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool BringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

// Keeps the kernel from handing out the console's and the engine's fixed ports as the local
// port of a connection or of a listener bound to port 0 (the account stand-in's, say): an
// engine started later in the same test would then find its port taken. The setting belongs
// to the namespace.
bool ReserveFixedPorts() {
  int fd = ::open("/proc/sys/net/ipv4/ip_local_reserved_ports", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  static constexpr char kPorts[] = "32080-32081,39090\n";
  const bool ok = ::write(fd, kPorts, sizeof kPorts - 1) == static_cast<ssize_t>(sizeof kPorts - 1);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: netns-run COMMAND [ARG]...\n");
    return 125;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "netns-run: unshare(CLONE_NEWNET): %s\n", std::strerror(errno));
    return 125;
  }
  if (!BringLoopbackUp()) {
    std::fprintf(stderr, "netns-run: bringing lo up: %s\n", std::strerror(errno));
    return 125;
  }
  if (!ReserveFixedPorts()) {
    std::fprintf(stderr, "netns-run: reserving the fixed ports: %s\n", std::strerror(errno));
    return 125;
  }
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "netns-run: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
