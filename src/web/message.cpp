/*
 * Percent-decodes request targets and looks up header fields. Unescape, shared by RequestPath and
 * QueryValue, gives nullopt on any malformed escape; the path treats that as an error, the query
 * as a pair to skip. Headers keeps fields in arrival order and matches names without ASCII case.
 */
#include "web/message.h"

#include <optional>

#include "base/text.h"

namespace corvane::web {
namespace {

enum class PlusIsSpace { kNo, kYes };

std::optional<std::string> Unescape(std::string_view s, PlusIsSpace plus) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // An escape needs two more characters: in "a%4" (size 3, i at 1) the test 3 >= 3 holds, so
      // it fails.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = text::HexDigitValue(s[i + 1]);
      const int lo = text::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Two hex digits make one byte: "%4A" gives 4*16+10 = 74.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus == PlusIsSpace::kYes) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

const std::string* Headers::Find(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (text::EqualFoldAscii(key, name)) return &value;
  }
  return nullptr;
}

void Headers::Set(std::string name, std::string value) {
  // Drops every case-insensitive match first, so the new value ends up last and alone.
  std::erase_if(fields_,
                [&](const auto& field) { return text::EqualFoldAscii(field.first, name); });
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> RequestPath(std::string_view target) {
  return Unescape(target.substr(0, target.find('?')), PlusIsSpace::kNo);
}

std::string QueryValue(std::string_view target, std::string_view key) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Without another '&' the last pair empties the query and ends the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A pair with a semicolon is malformed and skipped, as are pairs with bad escapes.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    const auto name = Unescape(pair.substr(0, eq), PlusIsSpace::kYes);
    if (!name || *name != key) continue;
    const auto value = Unescape(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), PlusIsSpace::kYes);
    // A bad escape in the value skips only this pair; a later pair with the same key may still
    // answer.
    if (value) return *value;
  }
  return {};
}

}  // namespace corvane::web
