#include "base/path.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace corvane::filepath {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();

  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // out[0:floor] can never be removed by "..": the root, or leading ".." of a relative path.
  std::size_t floor = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    floor = 1;
  }

  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > floor) {
        // Drop the last element written.
        std::size_t w = out.size() - 1;
        while (w > floor && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        floor = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return Clean(path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return Fail(ErrnoError(errno, "getwd", ""));
    buffer.resize(buffer.size() * 2);
  }
  return Join({buffer.data(), path});
}

Result<std::string> Rel(std::string_view base_path, std::string_view target_path) {
  auto impossible = [&] {
    return Fail("Rel: can't make " + std::string(target_path) + " relative to " +
                std::string(base_path));
  };
  std::string base = Clean(base_path);
  std::string target = Clean(target_path);
  if (target == base) return std::string(".");
  // "." has no elements of its own; as an empty path it compares like one.
  if (base == ".") base.clear();
  if (target == ".") target.clear();

  const bool base_rooted = !base.empty() && base[0] == '/';
  const bool target_rooted = !target.empty() && target[0] == '/';
  if (base_rooted != target_rooted) return impossible();

  // Walk both paths element by element to the first elements that differ:
  // base[b0:bi] and target[t0:ti].
  const std::size_t bl = base.size();
  const std::size_t tl = target.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && target[ti] != '/') ++ti;
    if (std::string_view(target).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0))
      break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // The base climbs out of a directory whose name we cannot know.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return impossible();

  if (b0 == bl) return target.substr(t0);

  // Climb out of every remaining base element, then descend into the rest of the target.
  std::size_t remaining_separators =
      static_cast<std::size_t>(std::count(base.begin() + b0, base.end(), '/'));
  std::string rel = "..";
  for (std::size_t i = 0; i < remaining_separators; ++i) rel += "/..";
  if (t0 != tl) {
    rel.push_back('/');
    rel += target.substr(t0);
  }
  return rel;
}

}  // namespace corvane::filepath
