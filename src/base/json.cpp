#include "base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>
#include <unordered_set>

#include "base/text.h"

namespace corvane::json {

// ---- Value ----------------------------------------------------------------------------------

Value::Value(std::int64_t v) : data_(NumberText{std::to_string(v)}) {}

namespace {

// `v` (finite, not zero) in plain notation with the shortest digits that read back to it. The
// digits come from the shortest scientific form: the fixed form of std::to_chars would write a
// large whole number exactly (2^60 as 1152921504606846976, not 1152921504606847000).
std::string ShortestFixed(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // The value is 0.<digits> times 10^point.
  const int point = exponent + 1;
  const int count = static_cast<int>(digits.size());
  std::string out = v < 0 ? "-" : "";
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= count) {
    out += digits + std::string(static_cast<std::size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

Value::Value(double v) {
  if (!std::isfinite(v)) return;  // JSON has no form for these; written as null
  // Plain notation between 1e-6 and 1e21, exponent notation outside, always the shortest
  // digits that read back to the same double.
  const double a = std::fabs(v);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  if (!exponent) {
    data_ = NumberText{a == 0 ? std::string(std::signbit(v) ? "-0" : "0") : ShortestFixed(v)};
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, end);
  // "1e-07" reads "1e-7".
  const auto n = s.size();
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    s.erase(n - 2, 1);
  }
  data_ = NumberText{std::move(s)};
}

Value Value::NumberLiteral(std::string literal) {
  Value v;
  v.data_ = NumberText{std::move(literal)};
  return v;
}

Kind Value::kind() const { return static_cast<Kind>(data_.index()); }
bool Value::as_bool() const { return std::get<bool>(data_); }
const std::string& Value::number_literal() const { return std::get<NumberText>(data_).literal; }
const std::string& Value::as_string() const { return std::get<std::string>(data_); }
const Array& Value::as_array() const { return std::get<Array>(data_); }
Array& Value::as_array() { return std::get<Array>(data_); }
const Object& Value::as_object() const { return std::get<Object>(data_); }
Object& Value::as_object() { return std::get<Object>(data_); }

const Value* Value::Find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : as_object()) {
    if (k == key) return &v;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

void Value::Set(std::string key, Value value) {
  if (!is_object()) data_ = Object{};
  if (Value* existing = Find(key)) {
    *existing = std::move(value);
    return;
  }
  as_object().emplace_back(std::move(key), std::move(value));
}

// ---- Parser ---------------------------------------------------------------------------------

namespace {

std::string DescribeChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (u < 0x20 || u >= 0x7F) return fmt::format("'\\x{:02x}'", u);
  return fmt::format("'{}'", c);
}

// Bytes copied as they are: printable ASCII except `escaped`. Bytes from 0x80 on start UTF-8
// sequences, which are checked one by one.
template <char... kEscaped>
struct PlainAscii {
  static constexpr auto kBytes = [] {
    std::array<bool, 256> set{};
    for (std::size_t c = 0x20; c < 0x80; ++c) set[c] = true;
    ((set[static_cast<unsigned char>(kEscaped)] = false), ...);
    return set;
  }();

  // Nonzero when a byte of the word `w` is not plain; its lowest set bit (in memory order) lies
  // in the first such byte. A borrow only marks bytes after a byte that is really marked.
  static std::uint64_t Stops(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
    const auto zero_bytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    std::uint64_t stops = ((w - kOnes * 0x20) & ~w & kHighs) | (w & kHighs);
    ((stops |= zero_bytes(w ^ (kOnes * static_cast<unsigned char>(kEscaped)))), ...);
    return stops;
  }
};
// Read as they are: all but the quote and backslash.
using PlainIn = PlainAscii<'"', '\\'>;
// Written as they are: all but the quote, the backslash and < > &.
using PlainOut = PlainAscii<'"', '\\', '<', '>', '&'>;

// The index of the first byte that `stops` marks.
std::size_t FirstMarked(std::uint64_t stops) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(stops)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(stops)) / 8;
  }
}

enum class Separators { kPlain, kEscaped };

// The end of the run from s[i] that is copied as it is, both when reading and when writing:
// plain ASCII bytes and valid UTF-8 sequences, U+2028 and U+2029 included only when
// `separators` is kPlain.
template <class Plain>
std::size_t PlainRunEnd(std::string_view s, std::size_t i, Separators separators) {
  while (i < s.size()) {
    // Plain ASCII is nearly all of a document: eight bytes a step while it lasts.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      if (const std::uint64_t stops = Plain::Stops(word); stops != 0) {
        i += FirstMarked(stops);
        break;
      }
      i += 8;
    }
    while (i < s.size() && Plain::kBytes[static_cast<unsigned char>(s[i])]) ++i;
    if (i >= s.size() || static_cast<unsigned char>(s[i]) < 0x80) break;
    const text::Rune r = text::DecodeRune(s, i);
    if (!r.valid) break;
    if (separators == Separators::kEscaped && (r.value == 0x2028 || r.value == 0x2029)) break;
    i += r.size;
  }
  return i;
}

// Adds the members of an object being read to the parser's member stack, from `base` on, in
// linear time: a repeated key keeps its first place and its later value. Small objects are
// searched directly; from kHashFrom members on, a hash set of stack positions (stable while the
// stack grows, unlike the keys' addresses) finds them.
template <class Node>
class MemberIndex {
 public:
  using Members = std::vector<std::pair<std::string, Node>>;
  MemberIndex(Members& stack, std::size_t base) : stack_(stack), base_(base) {}

  void Add(std::string&& key, Node&& value) {
    if (auto* existing = Find(key)) {
      existing->second = std::move(value);
      return;
    }
    stack_.emplace_back(std::move(key), std::move(value));
    if (positions_) {
      positions_->insert(stack_.size() - 1);
    } else if (stack_.size() - base_ == kHashFrom) {
      positions_.emplace(kHashFrom * 2, ByKey{&stack_}, ByKey{&stack_});
      for (std::size_t i = base_; i < stack_.size(); ++i) positions_->insert(i);
    }
  }

 private:
  static constexpr std::size_t kHashFrom = 16;

  // Hashes and compares positions by their members' keys; a plain key can be looked up too.
  struct ByKey {
    using is_transparent = void;
    const Members* stack;
    std::string_view key(std::size_t i) const { return (*stack)[i].first; }
    static std::string_view key(std::string_view k) { return k; }
    std::size_t operator()(std::size_t i) const { return std::hash<std::string_view>()(key(i)); }
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>()(k); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return key(a) == key(b);
    }
  };

  std::pair<std::string, Node>* Find(std::string_view key) {
    if (!positions_) {
      for (std::size_t i = base_; i < stack_.size(); ++i) {
        const std::string& k = stack_[i].first;
        if (k.size() == key.size() && k == key) return &stack_[i];
      }
      return nullptr;
    }
    const auto it = positions_->find(key);
    return it == positions_->end() ? nullptr : &stack_[*it];
  }

  Members& stack_;
  const std::size_t base_;
  std::optional<std::unordered_set<std::size_t, ByKey, ByKey>> positions_;
};

// Moves the top of `stack`, from `base` on, into a container of exactly that size.
template <class T>
std::vector<T> PopFrom(std::vector<T>& stack, std::size_t base) {
  const auto first = stack.begin() + static_cast<std::ptrdiff_t>(base);
  std::vector<T> out(std::make_move_iterator(first), std::make_move_iterator(stack.end()));
  stack.erase(first, stack.end());
  return out;
}

// What a value reads as when the text is only checked.
struct Unbuilt {};

// Reads JSON text. With kBuild values become a tree; without it the text is only checked, with
// the same errors, and nothing is built or freed per value.
template <bool kBuild>
class Parser {
 public:
  using Node = std::conditional_t<kBuild, Value, Unbuilt>;

  // `streaming` mimics a stream decoder: empty input is "EOF", truncation "unexpected EOF".
  explicit Parser(std::string_view text, bool streaming = false, std::size_t pos = 0)
      : s_(text), streaming_(streaming), pos_(pos) {}

  // The value `make()` gives when building; nothing is made when only checking.
  template <class Make>
  static Node Built(Make&& make) {
    if constexpr (kBuild) {
      return Value(make());
    } else {
      return Unbuilt{};
    }
  }

  // Moves to the first byte of a value `depth` levels deep, which must be there.
  Result<void> StartValue(int depth) {
    SkipSpace();
    if (pos_ >= s_.size()) return EndError();
    if (depth > kMaxDepth) return Fail("exceeded max depth");
    return {};
  }

  Result<Node> ParseValue(int depth) {
    CORVANE_TRY(StartValue(depth));
    const char c = s_[pos_];
    switch (c) {
      case '{':
        return ParseObject(depth);
      case '[':
        return ParseArray(depth);
      case '"': {
        if constexpr (kBuild) {
          std::string out;
          CORVANE_TRY(ParseString(&out));
          return Value(std::move(out));
        } else {
          CORVANE_TRY(ParseString(nullptr));
          return Unbuilt{};
        }
      }
      case 't':
        return ParseWord("true", true);
      case 'f':
        return ParseWord("false", false);
      case 'n':
        return ParseWord("null", nullptr);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber();
        return Fail("invalid character " + DescribeChar(c) + " looking for beginning of value");
    }
  }

  void SkipSpace() {
    while (pos_ < s_.size() && static_cast<unsigned char>(s_[pos_]) <= ' ' &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool AtStartEmpty() {
    SkipSpace();
    return pos_ >= s_.size();
  }

  std::string_view text() const { return s_; }
  std::size_t pos() const { return pos_; }
  // The byte at the current position, or 0 at the end of the text.
  char Current() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void MoveTo(std::size_t pos) { pos_ = pos; }

  // Reads the string literal at the current position, appending its value to `*keep`, or only
  // checking it when `keep` is null.
  Result<void> ParseString(std::string* keep) {
    if (keep == nullptr) scratch_.clear();
    std::string& out = keep != nullptr ? *keep : scratch_;  // escapes are rare: kept anyway
    ++pos_;                                                 // opening quote
    while (true) {
      // Runs of plain characters and of valid UTF-8 are copied whole.
      const std::size_t run = pos_;
      pos_ = PlainRunEnd<PlainIn>(s_, pos_, Separators::kPlain);
      if (keep != nullptr) out.append(s_.data() + run, pos_ - run);
      if (pos_ >= s_.size()) return EndError();
      const char c = s_[pos_];
      const auto u = static_cast<unsigned char>(c);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (u < 0x20) {
        return Fail(Failure("invalid character " + DescribeChar(c) + " in string literal"));
      }
      if (u >= 0x80) {  // an invalid UTF-8 byte
        text::AppendRune(out, 0xFFFD);
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= s_.size()) return EndError();
      const char e = s_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          const int h = ReadHex4(pos_);
          if (h < 0) {
            if (pos_ + 4 > s_.size()) return EndError();
            return Fail(Failure("invalid character in \\u hexadecimal character escape"));
          }
          pos_ += 4;
          char32_t r = static_cast<char32_t>(h);
          if (r >= 0xD800 && r <= 0xDBFF) {
            // A high surrogate needs a low one right after it; alone it reads as U+FFFD.
            const int low = (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u')
                                ? ReadHex4(pos_ + 2)
                                : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
              pos_ += 6;
            } else {
              r = 0xFFFD;
            }
          } else if (r >= 0xDC00 && r <= 0xDFFF) {
            r = 0xFFFD;
          }
          text::AppendRune(out, r);
          break;
        }
        default:
          return Fail(Failure("invalid character " + DescribeChar(e) + " in string escape code"));
      }
    }
  }

  std::unexpected<Failure> EndError() {
    return Fail(streaming_ ? "unexpected EOF" : "unexpected end of JSON input");
  }

  template <class Literal>
  Result<Node> ParseWord(std::string_view word, Literal literal) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= s_.size()) return EndError();
      if (s_[pos_ + i] != word[i]) {
        return Fail("invalid character " + DescribeChar(s_[pos_ + i]) + " in literal " +
                    std::string(word) + " (expecting '" + word[i] + "')");
      }
    }
    pos_ += word.size();
    return Built([&] { return literal; });
  }

  Result<Node> ParseNumber() {
    const std::size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    auto bad = [&](std::string_view where) -> std::unexpected<Failure> {
      if (pos_ >= s_.size()) return EndError();
      return Fail("invalid character " + DescribeChar(s_[pos_]) + " " + std::string(where));
    };
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) return bad("in numeric literal");
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return bad("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return bad("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    return Built([&] { return Value::NumberLiteral(std::string(s_.substr(start, pos_ - start))); });
  }

 private:
  // Reads four hex digits after "\u"; -1 when they are not there.
  int ReadHex4(std::size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int h = text::HexDigitValue(s_[at + i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  Result<Node> ParseObject(int depth) {
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Built([] { return Object{}; });
    }
    const std::size_t base = members_.size();
    MemberIndex<Value> index(members_, base);
    while (true) {
      SkipSpace();
      if (pos_ >= s_.size()) return EndError();
      if (s_[pos_] != '"') {
        return Fail("invalid character " + DescribeChar(s_[pos_]) +
                    " looking for beginning of object key string");
      }
      std::string key;
      CORVANE_TRY(ParseString(kBuild ? &key : nullptr));
      SkipSpace();
      if (pos_ >= s_.size()) return EndError();
      if (s_[pos_] != ':') {
        return Fail("invalid character " + DescribeChar(s_[pos_]) + " after object key");
      }
      ++pos_;
      auto value = ParseValue(depth + 1);
      if (!value) return value;
      if constexpr (kBuild) index.Add(std::move(key), std::move(*value));
      SkipSpace();
      if (pos_ >= s_.size()) return EndError();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return Built([&] { return PopFrom(members_, base); });
      }
      return Fail("invalid character " + DescribeChar(s_[pos_]) + " after object key:value pair");
    }
  }

  Result<Node> ParseArray(int depth) {
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Built([] { return Array{}; });
    }
    const std::size_t base = elements_.size();
    while (true) {
      auto value = ParseValue(depth + 1);
      if (!value) return value;
      if constexpr (kBuild) elements_.push_back(std::move(*value));
      SkipSpace();
      if (pos_ >= s_.size()) return EndError();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return Built([&] { return PopFrom(elements_, base); });
      }
      return Fail("invalid character " + DescribeChar(s_[pos_]) + " after array element");
    }
  }

  std::string_view s_;
  bool streaming_;
  std::size_t pos_;
  // Where strings go when the text is only checked; reused, so checking allocates almost nothing.
  std::string scratch_;
  // The elements and members of the containers being read, innermost last: each container is
  // built once at its final size when it closes, instead of growing step by step.
  Array elements_;
  Object members_;
};

// Reads exactly one value, with only white space after it.
// The error for what follows a whole value, if anything but white space does.
template <bool kBuild>
Result<void> EndOfText(Parser<kBuild>& p) {
  p.SkipSpace();
  if (p.pos() < p.text().size()) {
    return Fail(
        Failure("invalid character " + DescribeChar(p.Current()) + " after top-level value"));
  }
  return {};
}

template <bool kBuild>
Result<typename Parser<kBuild>::Node> ParseWhole(std::string_view text) {
  Parser<kBuild> p(text);
  auto v = p.ParseValue(0);
  if (!v) return v;
  CORVANE_TRY(EndOfText(p));
  return v;
}

}  // namespace

Result<Value> Parse(std::string_view text) { return ParseWhole<true>(text); }

Result<void> Validate(std::string_view text) {
  auto checked = ParseWhole<false>(text);
  if (!checked) return Fail(checked.error());
  return {};
}

Result<std::pair<Value, std::size_t>> ParsePrefix(std::string_view text) {
  Parser<true> p(text, true);
  if (p.AtStartEmpty()) return Fail(Failure("EOF"));
  auto v = p.ParseValue(0);
  if (!v) return Fail(v.error());
  return std::pair<Value, std::size_t>(std::move(*v), p.pos());
}

Result<Value> ParseFirst(std::string_view text) {
  auto r = ParsePrefix(text);
  if (!r) return Fail(r.error());
  return std::move(r->first);
}

// ---- Writer ---------------------------------------------------------------------------------

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Runs of plain characters and of UTF-8 that needs no escape are copied whole.
    const std::size_t run = i;
    i = PlainRunEnd<PlainOut>(s, i, Separators::kEscaped);
    out.append(s.data() + run, i - run);
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:  // other control characters and < > &
          out += "\\u00";
          out += text::kLowerHexDigits[c >> 4];
          out += text::kLowerHexDigits[c & 0xF];
      }
      ++i;
      continue;
    }
    const text::Rune r = text::DecodeRune(s, i);
    if (!r.valid) {
      out += "\\ufffd";
    } else {
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
    }
    i += r.size;
  }
  out += '"';
}

namespace {

void WriteValue(std::string& out, const Value& v, const WriteOptions& opt, int level) {
  auto newline = [&](int lvl) {
    out += '\n';
    out.append(static_cast<std::size_t>(lvl) * 2, ' ');
  };
  switch (v.kind()) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kBool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Kind::kNumber:
      out += v.number_literal();
      return;
    case Kind::kString:
      AppendQuoted(out, v.as_string());
      return;
    case Kind::kArray: {
      const Array& a = v.as_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out += ',';
        if (opt.indent) newline(level + 1);
        WriteValue(out, a[i], opt, level + 1);
      }
      if (opt.indent) newline(level);
      out += ']';
      return;
    }
    case Kind::kObject: {
      const Object& o = v.as_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      auto write_member = [&](const Member& m, bool first) {
        if (!first) out += ',';
        if (opt.indent) newline(level + 1);
        AppendQuoted(out, m.first);
        out += opt.indent ? ": " : ":";
        WriteValue(out, m.second, opt, level + 1);
      };
      out += '{';
      if (opt.sort_keys) {
        std::vector<const Member*> sorted;
        sorted.reserve(o.size());
        for (const Member& m : o) sorted.push_back(&m);
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Member* a, const Member* b) { return a->first < b->first; });
        for (std::size_t i = 0; i < sorted.size(); ++i) write_member(*sorted[i], i == 0);
      } else {
        for (std::size_t i = 0; i < o.size(); ++i) write_member(o[i], i == 0);
      }
      if (opt.indent) newline(level);
      out += '}';
      return;
    }
  }
}

// The written size without escapes, so that a large document is written into one buffer
// instead of one copied over at every doubling.
std::size_t EstimatedSize(const Value& v, std::size_t level) {
  const std::size_t indent = level == 0 ? 0 : 2 * level + 1;  // line feed and spaces per item
  const std::size_t deeper = level == 0 ? 0 : level + 1;
  switch (v.kind()) {
    case Kind::kNull:
      return 4;
    case Kind::kBool:
      return 5;
    case Kind::kNumber:
      return v.number_literal().size();
    case Kind::kString:
      return v.as_string().size() + 2;
    case Kind::kArray: {
      std::size_t n = 2;
      for (const Value& e : v.as_array()) n += 1 + indent + EstimatedSize(e, deeper);
      return n;
    }
    case Kind::kObject: {
      std::size_t n = 2;
      for (const auto& [k, e] : v.as_object())
        n += k.size() + 5 + indent + EstimatedSize(e, deeper);
      return n;
    }
  }
  return 0;
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

// ---- Typed reading --------------------------------------------------------------------------

// "number 1.5" for a number, the kind's name for the rest.
Failure TypeError(Kind kind, std::string_view literal, std::string_view type) {
  std::string what = KindName(kind);
  if (kind == Kind::kNumber) what += " " + std::string(literal);
  return Failure(fmt::format("json: cannot unmarshal {} into value of type {}", what, type));
}

Failure TypeError(const Value& v, std::string_view type) {
  return TypeError(v.kind(), v.kind() == Kind::kNumber ? v.number_literal() : "", type);
}

// The number `literal` as an int64 or a finite double; nothing when it is not one.
std::optional<std::int64_t> Int64Of(std::string_view literal) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), n);
  if (ec != std::errc() || end != literal.data() + literal.size()) return std::nullopt;
  return n;
}

std::optional<double> DoubleOf(std::string_view literal) {
  double d = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
  if (ec != std::errc() || end != literal.data() + literal.size() || !std::isfinite(d)) {
    return std::nullopt;
  }
  return d;
}

}  // namespace

std::string Write(const Value& value, WriteOptions options) {
  std::string out;
  out.reserve(EstimatedSize(value, options.indent ? 1 : 0));
  WriteValue(out, value, options, 0);
  return out;
}

Result<void> DecodeString(const Value& v, std::string& out) {
  if (v.kind() != Kind::kString) return Fail(TypeError(v, "string"));
  out = v.as_string();
  return {};
}

Result<void> DecodeBool(const Value& v, bool& out) {
  if (v.kind() != Kind::kBool) return Fail(TypeError(v, "bool"));
  out = v.as_bool();
  return {};
}

Result<void> DecodeInt64(const Value& v, std::int64_t& out) {
  const auto n = v.kind() == Kind::kNumber ? Int64Of(v.number_literal()) : std::nullopt;
  if (!n) return Fail(TypeError(v, "int64"));
  out = *n;
  return {};
}

Result<void> DecodeDouble(const Value& v, double& out) {
  const auto d = v.kind() == Kind::kNumber ? DoubleOf(v.number_literal()) : std::nullopt;
  if (!d) return Fail(TypeError(v, "float64"));
  out = *d;
  return {};
}

Result<Fields> Fields::Of(const Value& value) {
  Fields fields;
  if (value.is_null()) return fields;
  if (value.kind() != Kind::kObject) return corvane::Fail(TypeError(value, "object"));
  fields.object_ = &value.as_object();
  return fields;
}

const Value* Fields::Get(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  const Value* found = nullptr;
  for (const auto& [k, v] : *object_) {
    if (k.size() == key.size() && k == key) return &v;
  }
  for (const auto& [k, v] : *object_) {
    if (text::EqualFold(k, key)) found = &v;
  }
  return found;
}

void Fields::Fail(Failure error) {
  if (!first_error_) first_error_ = std::move(error);
}

namespace {

template <class T>
void ReadInto(Fields& f, const Value* v, T& out, Result<void> (*decode)(const Value&, T&)) {
  if (v == nullptr || v->is_null()) return;
  T tmp{};
  if (auto st = decode(*v, tmp); !st) {
    f.Fail(st.error());
    return;
  }
  out = std::move(tmp);
}

}  // namespace

void Fields::Read(std::string_view key, std::string& out) {
  ReadInto<std::string>(*this, Get(key), out, DecodeString);
}
void Fields::Read(std::string_view key, bool& out) {
  ReadInto<bool>(*this, Get(key), out, DecodeBool);
}
void Fields::Read(std::string_view key, std::int64_t& out) {
  ReadInto<std::int64_t>(*this, Get(key), out, DecodeInt64);
}
void Fields::Read(std::string_view key, double& out) {
  ReadInto<double>(*this, Get(key), out, DecodeDouble);
}
void Fields::Read(std::string_view key, std::optional<std::int64_t>& out) {
  const Value* v = Get(key);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  std::int64_t n = 0;
  if (auto st = DecodeInt64(*v, n); !st) {
    Fail(st.error());
    return;
  }
  out = n;
}

void Fields::ReadRaw(std::string_view key, std::string& out) {
  if (const Value* v = Get(key)) out = Write(*v);
}

std::vector<std::string> Fields::UnknownKeys(std::initializer_list<std::string_view> known) const {
  std::vector<std::string> unknown;
  if (object_ == nullptr) return unknown;
  for (const auto& [k, v] : *object_) {
    const bool ok = std::any_of(known.begin(), known.end(),
                                [&](std::string_view name) { return text::EqualFold(k, name); });
    if (!ok) unknown.push_back(k);
  }
  return unknown;
}

Result<void> Fields::status() const {
  if (first_error_) return corvane::Fail(*first_error_);
  return {};
}

// ---- Reader ---------------------------------------------------------------------------------

namespace {

// Which member a field has taken so far.
enum class Rank { kNone, kFolded, kExact };

// What a target held before the first member that won it (a nested target keeps its own).
struct Saved {
  std::string text;
  std::int64_t integer = 0;
  double real = 0;
  bool flag = false;
  std::optional<std::int64_t> maybe;

  std::string& Of(std::string*) { return text; }
  std::int64_t& Of(std::int64_t*) { return integer; }
  double& Of(double*) { return real; }
  bool& Of(bool*) { return flag; }
  std::optional<std::int64_t>& Of(std::optional<std::int64_t>*) { return maybe; }
};

// Keeps a field's target as it is before the first member that wins it.
struct Save {
  Saved& saved;
  void operator()(const Nested&) const {}
  void operator()(const RawJSON& raw) const { saved.text = *raw.out; }
  template <class T>
  void operator()(T* out) const {
    saved.Of(out) = *out;
  }
};

// Puts a field's target back as it was before the member that first won it.
struct Restore {
  Saved& saved;
  void operator()(const Nested& nested) const { nested.restore(); }
  void operator()(const RawJSON& raw) const { *raw.out = saved.text; }
  template <class T>
  void operator()(T* out) const {
    *out = saved.Of(out);
  }
};

// Entries of the objects being read, innermost last, each tagged with its field's index; an
// object's reading drops its own when it ends. Kept by the reader, so that reading a record
// allocates nothing once the first few have been read.
template <class T>
class FieldStack {
 public:
  std::size_t size() const { return entries_.size(); }
  void Push(std::size_t field, T value) { entries_.emplace_back(field, std::move(value)); }
  // The newest entry of `field` from `base` on, or nullptr.
  std::pair<std::size_t, T>* Find(std::size_t base, std::size_t field) {
    for (std::size_t i = entries_.size(); i > base; --i) {
      if (entries_[i - 1].first == field) return &entries_[i - 1];
    }
    return nullptr;
  }
  std::span<std::pair<std::size_t, T>> From(std::size_t base) {
    return std::span(entries_).subspan(base);
  }
  void Erase(std::pair<std::size_t, T>* entry) {
    entries_.erase(entries_.begin() + (entry - entries_.data()));
  }
  void DropFrom(std::size_t base) { entries_.resize(base); }

 private:
  std::vector<std::pair<std::size_t, T>> entries_;
};

}  // namespace

struct Reader::State {
  explicit State(std::string_view text) : parser(text) {}

  // Every error of the parser is an error of the text: kept, it ends the reading.
  template <class T>
  Result<void> Text(const Result<T>& r) {
    if (!r && !text_error) text_error = r.error();
    if (text_error) return Fail(*text_error);
    return {};
  }
  Result<void> Text(std::unexpected<Failure> error) {
    if (!text_error) text_error = std::move(error.error());
    return Fail(*text_error);
  }

  Result<void> Start() { return Text(parser.StartValue(depth)); }

  // Steps into the array or object at the position, which opens with `open` (of another kind it
  // is the decoding error); false when it is empty, and then stepped past.
  Result<bool> Enter(char open, char close, std::string_view type) {
    if (parser.Current() != open) return Fail(Mismatch(type).error());
    parser.MoveTo(parser.pos() + 1);
    parser.SkipSpace();
    if (parser.Current() != close) return true;
    parser.MoveTo(parser.pos() + 1);
    return false;
  }

  // After a member or an element: whether a comma announces another, or `close` ends them.
  Result<bool> More(char close, std::string_view after) {
    parser.SkipSpace();
    const char c = parser.Current();
    if (parser.pos() >= parser.text().size()) return Fail(Text(parser.EndError()).error());
    if (c != ',' && c != close) {
      return Fail(
          Text(Fail("invalid character " + DescribeChar(c) + " " + std::string(after))).error());
    }
    parser.MoveTo(parser.pos() + 1);
    return c == ',';
  }
  Result<void> Skip() { return Text(parser.ParseValue(depth)); }

  // Checks the value at the position, of a kind other than `type` wants: the decoding error.
  Result<void> Mismatch(std::string_view type) {
    const std::size_t start = parser.pos();
    const Kind kind = KindAt(parser.Current());
    CORVANE_TRY(Skip());
    return Fail(TypeError(kind, parser.text().substr(start, parser.pos() - start), type));
  }

  static Kind KindAt(char c) {
    switch (c) {
      case '{':
        return Kind::kObject;
      case '[':
        return Kind::kArray;
      case '"':
        return Kind::kString;
      case 't':
      case 'f':
        return Kind::kBool;
      case 'n':
      case '\0':
        return Kind::kNull;
      default:
        return Kind::kNumber;
    }
  }

  // The number at the position, checked; its literal.
  Result<std::string_view> Number() {
    const std::size_t start = parser.pos();
    CORVANE_TRY(Text(parser.ParseNumber()));
    return parser.text().substr(start, parser.pos() - start);
  }

  // The decoders of the targets, each at the first byte of a value.
  Result<void> Decode(std::string* out) {
    const char c = parser.Current();
    if (c == 'n') return Skip();
    if (c != '"') return Mismatch("string");
    out->clear();
    return Text(parser.ParseString(out));
  }
  Result<void> Decode(bool* out) {
    const char c = parser.Current();
    if (c == 'n') return Skip();
    if (c != 't' && c != 'f') return Mismatch("bool");
    CORVANE_TRY(Skip());
    *out = c == 't';
    return {};
  }
  template <class T>
  Result<void> DecodeNumber(T* out, std::string_view type,
                            std::optional<T> (*convert)(std::string_view)) {
    // Anything else that does not start a number is another kind, or broken text that the
    // check reports with the message it gives everywhere.
    const char c = parser.Current();
    if (c != '-' && (c < '0' || c > '9')) return Mismatch(type);
    CORVANE_ASSIGN_OR_RETURN(const std::string_view literal, Number());
    const auto n = convert(literal);
    if (!n) return Fail(TypeError(Kind::kNumber, literal, type));
    *out = *n;
    return {};
  }
  Result<void> Decode(std::int64_t* out) {
    if (parser.Current() == 'n') return Skip();
    return DecodeNumber(out, "int64", Int64Of);
  }
  Result<void> Decode(double* out) {
    if (parser.Current() == 'n') return Skip();
    return DecodeNumber(out, "float64", DoubleOf);
  }
  Result<void> Decode(std::optional<std::int64_t>* out) {
    if (parser.Current() == 'n') {
      out->reset();
      return Skip();
    }
    std::int64_t n = 0;
    CORVANE_TRY(DecodeNumber(&n, "int64", Int64Of));
    *out = n;
    return {};
  }
  Result<void> Decode(const RawJSON& raw) {
    // Kept whole: a small part of a reply, such as a node's outbound.
    Parser<true> tree(parser.text(), false, parser.pos());
    auto value = tree.ParseValue(depth);
    CORVANE_TRY(Text(value));
    parser.MoveTo(tree.pos());
    *raw.out = Write(*value);
    return {};
  }
  Result<void> Decode(const Nested& nested, Reader& reader) { return nested.read(reader); }

  // Whether the member `key` is the field `i`'s (of the object whose entries start at `bases`)
  // and wins it, given the rank the field has so far. A key equal to the field's under case
  // folding wins unless the exact key has come, or the key has come before without being the
  // last new one: members keep the place of their first key.
  struct Bases {
    std::size_t saved, folded, errors;
  };
  enum class Match { kOther, kLoses, kWins };  // kOther: not a key that can take the field
  Match Wins(const Field& field, std::size_t i, std::string_view key, Rank& rank, Bases bases) {
    if (key.size() == field.key.size() && key == field.key) {
      rank = Rank::kExact;
      return Match::kWins;
    }
    // Once the exact key has come, no other key can take the field.
    if (rank == Rank::kExact || !text::EqualFold(key, field.key)) return Match::kOther;
    bool seen = false;
    for (const auto& [index, seen_key] : folded.From(bases.folded)) {
      if (index == i && seen_key == key) seen = true;
    }
    if (!seen) {
      folded.Push(i, std::string(key));
      rank = Rank::kFolded;
      return Match::kWins;
    }
    return folded.Find(bases.folded, i)->second == key ? Match::kWins : Match::kLoses;
  }

  Parser<false> parser;
  int depth = 0;  // of the value at the position
  std::optional<Failure> text_error;
  FieldStack<Saved> saved;         // targets before their first winner
  FieldStack<std::string> folded;  // keys equal to a field's under case folding, in order
  FieldStack<Failure> errors;      // decoding errors of the winners
};

Reader::Reader(std::string_view text) : state_(std::make_unique<State>(text)) {}
Reader::~Reader() = default;

Kind Reader::Peek() {
  state_->parser.SkipSpace();
  return State::KindAt(state_->parser.Current());
}

Result<void> Reader::Skip() { return state_->Skip(); }

Result<void> Reader::ReadObject(std::span<const Field> fields) {
  State& st = *state_;
  Parser<false>& p = st.parser;
  CORVANE_TRY(st.Start());
  if (p.Current() == 'n') return st.Skip();
  CORVANE_ASSIGN_OR_RETURN(const bool has_members, st.Enter('{', '}', "object"));
  if (!has_members) return {};
  // Records have a handful of fields: their ranks live on the stack, the rest on the reader's
  // stacks, dropped however the reading ends.
  constexpr std::size_t kOnStack = 8;
  std::array<Rank, kOnStack> on_stack{};
  std::vector<Rank> on_heap(fields.size() > kOnStack ? fields.size() : 0);
  const std::span<Rank> ranks = fields.size() > kOnStack
                                    ? std::span<Rank>(on_heap)
                                    : std::span<Rank>(on_stack).first(fields.size());
  const State::Bases bases{st.saved.size(), st.folded.size(), st.errors.size()};
  struct Drop {
    State& st;
    State::Bases bases;
    ~Drop() {
      st.saved.DropFrom(bases.saved);
      st.folded.DropFrom(bases.folded);
      st.errors.DropFrom(bases.errors);
    }
  } drop{st, bases};
  std::string key;
  while (true) {
    p.SkipSpace();
    if (p.pos() >= p.text().size()) return st.Text(p.EndError());
    if (p.Current() != '"') {
      return st.Text(Fail("invalid character " + DescribeChar(p.Current()) +
                          " looking for beginning of object key string"));
    }
    key.clear();
    CORVANE_TRY(st.Text(p.ParseString(&key)));
    p.SkipSpace();
    if (p.pos() >= p.text().size()) return st.Text(p.EndError());
    if (p.Current() != ':') {
      return st.Text(Fail("invalid character " + DescribeChar(p.Current()) + " after object key"));
    }
    p.MoveTo(p.pos() + 1);

    std::size_t winner = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const bool first = ranks[i] == Rank::kNone;
      const State::Match match = st.Wins(fields[i], i, key, ranks[i], bases);
      if (match == State::Match::kOther) continue;
      if (match == State::Match::kLoses) break;
      winner = i;
      if (first) {
        Saved before;
        std::visit(Save{before}, fields[i].target);
        st.saved.Push(i, std::move(before));
      } else {
        std::visit(Restore{st.saved.Find(bases.saved, i)->second}, fields[i].target);
        if (auto* error = st.errors.Find(bases.errors, i)) st.errors.Erase(error);
      }
      break;
    }
    ++st.depth;
    Result<void> decoded = st.Start();
    if (decoded && winner < fields.size()) {
      decoded = std::visit(
          [&](const auto& target) -> Result<void> {
            if constexpr (std::is_same_v<std::decay_t<decltype(target)>, Nested>) {
              return st.Decode(target, *this);
            } else {
              return st.Decode(target);
            }
          },
          fields[winner].target);
    } else if (decoded) {
      decoded = st.Skip();
    }
    --st.depth;
    if (st.text_error) return Fail(*st.text_error);
    if (!decoded) st.errors.Push(winner, decoded.error());

    CORVANE_ASSIGN_OR_RETURN(const bool more, st.More('}', "after object key:value pair"));
    if (!more) break;
  }
  // The first error in the order of the fields, as reading them one after another gives.
  const std::pair<std::size_t, Failure>* first_error = nullptr;
  for (const auto& entry : st.errors.From(bases.errors)) {
    if (first_error == nullptr || entry.first < first_error->first) first_error = &entry;
  }
  if (first_error != nullptr) return Fail(first_error->second);
  return {};
}

Result<void> Reader::ReadArray(const std::function<Result<void>(Reader&)>& each) {
  State& st = *state_;
  CORVANE_TRY(st.Start());
  CORVANE_ASSIGN_OR_RETURN(const bool has_elements, st.Enter('[', ']', "array"));
  if (!has_elements) return {};
  std::optional<Failure> first_error;
  while (true) {
    ++st.depth;
    Result<void> element = first_error ? st.Skip() : each(*this);
    --st.depth;
    if (st.text_error) return Fail(*st.text_error);
    if (!element && !first_error) first_error = element.error();
    CORVANE_ASSIGN_OR_RETURN(const bool more, st.More(']', "after array element"));
    if (!more) break;
  }
  if (first_error) return Fail(*first_error);
  return {};
}

Result<void> Reader::Finish(Result<void> decoded) {
  if (state_->text_error) return Fail(*state_->text_error);
  CORVANE_TRY(state_->Text(EndOfText(state_->parser)));
  return decoded;
}

}  // namespace corvane::json
