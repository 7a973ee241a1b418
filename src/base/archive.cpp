/*
 * Builds a ustar archive in memory and gzips a byte string with zlib. Tar checks every name before
 * it writes anything. It then emits, for each entry, the header made by header, the content, and
 * zero padding up to the next 512-byte boundary, and ends with two zero blocks. header fills each
 * numeric field with putOctal and computes the checksum last, because the checksum covers the
 * whole block. Gzip deflates the whole input in one call into a buffer sized by deflateBound.
 */
#include "base/archive.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace corvane::archive {
namespace {

constexpr std::size_t kBlock = 512;

// Writes `value` as `width - 1` octal digits and a NUL into `field`.
void putOctal(char* field, std::size_t width, std::uint64_t value) {
  // The value is zero-padded to width - 1 octal digits: for width 8, mode 0644 becomes "0000644"
  // followed by the NUL written below.
  const std::string digits = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, digits.data(), std::min(digits.size(), width - 1));
  field[width - 1] = '\0';
}

bool validName(std::string_view name) {
  if (name.empty() || name.size() > 100 || name.front() == '/') return false;
  std::size_t start = 0;
  // Splits on '/' and rejects any component that is exactly "..". The extra pass with start equal
  // to the size checks the last component, so "a/.." is rejected while "a..b" and "a/" pass.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// The 512-byte ustar header of one regular file.
std::string header(const TarEntry& entry, std::int64_t mtime) {
  std::string block(kBlock, '\0');
  char* h = block.data();
  // validName has capped the name at 100 bytes, so it fits the name field; a 100-byte name has no
  // NUL after it.
  std::memcpy(h, entry.name.data(), entry.name.size());
  putOctal(h + 100, 8, entry.mode & 07777);
  putOctal(h + 108, 8, 0);
  putOctal(h + 116, 8, 0);
  putOctal(h + 124, 12, entry.content.size());
  // A negative mtime is stored as 0.
  putOctal(h + 136, 12, static_cast<std::uint64_t>(std::max<std::int64_t>(mtime, 0)));
  // Type flag '0' marks a regular file.
  h[156] = '0';
  std::memcpy(h + 257, "ustar", 6);  // magic with its NUL
  std::memcpy(h + 263, "00", 2);
  // The checksum is taken with its own field read as spaces.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  // Six octal digits and a NUL, then the space set below: a byte sum of 4000 is stored as
  // "007640\0 ".
  putOctal(h + 148, 7, sum);
  h[155] = ' ';
  return block;
}

}  // namespace

Result<std::string> Tar(const std::vector<TarEntry>& entries, std::int64_t mtime) {
  std::string out;
  for (const TarEntry& entry : entries) {
    if (!validName(entry.name)) return Fail(fmt::format("归档文件名不正确：{}", entry.name));
  }
  for (const TarEntry& entry : entries) {
    out += header(entry, mtime);
    out += entry.content;
    // Pads the content to a whole block: 700 bytes get 324 zeros, while 512 bytes get (512 - 0) %
    // 512 = 0.
    out.append((kBlock - entry.content.size() % kBlock) % kBlock, '\0');
  }
  out.append(2 * kBlock, '\0');
  return out;
}

Result<std::string> Gzip(std::string_view data) {
  z_stream stream{};
  // 15 window bits plus 16 asks zlib for the gzip wrapper.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Fail("gzip 压缩失败：无法初始化");
  }
  // deflateBound is the most output this input can produce, so one Z_FINISH call has room to
  // finish; the buffer is then trimmed to total_out.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  // The stream is freed before the result is checked, so a failed deflate releases it too.
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return Fail(fmt::format("gzip 压缩失败：zlib 错误 {}", result));
  return out;
}

}  // namespace corvane::archive
