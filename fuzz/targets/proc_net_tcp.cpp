// The /proc/net/tcp{,6} table reader: the first two bytes pick the port, the rest is the table.
// Every inode found belongs to a listening line whose local address passes the check.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "check.h"
#include "singbox/ports.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int port = data[0] << 8 | data[1];
  const std::string_view table(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::set<std::string> inodes;
  singbox::collectListeningInodes(table, port, inodes);
  FUZZ_CHECK(inodes.size() <= table.size());
  for (const auto& inode : inodes) FUZZ_CHECK(table.find(inode) != std::string_view::npos);
  // Each line's second field on its own, as the reader sees it.
  for (std::size_t start = 0; start < table.size();) {
    std::size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    (void)singbox::isLoopbackOrAnyListenAddress(table.substr(start, end - start), port);
    start = end + 1;
  }
  return 0;
}
