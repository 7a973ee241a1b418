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

  Result<Node> ParseValue(int depth) {
    SkipSpace();
    if (pos_ >= s_.size()) return EndError();
    if (depth > kMaxDepth) return Fail("exceeded max depth");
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

  // Notes where arrays and objects of at least CheckedText::kNotedFrom bytes end, in `noted`, up
  // to `limit` of them.
  void NoteLongContainers(std::vector<CheckedText::Span>* noted, std::size_t limit) {
    noted_ = noted;
    noted_limit_ = limit;
  }

  std::size_t pos() const { return pos_; }
  // The byte at the current position, taken (the text must have one).
  char Take() { return s_[pos_++]; }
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

 private:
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
    const std::size_t start = pos_;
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
        Note(start);
        return Built([&] { return PopFrom(members_, base); });
      }
      return Fail("invalid character " + DescribeChar(s_[pos_]) + " after object key:value pair");
    }
  }

  Result<Node> ParseArray(int depth) {
    const std::size_t start = pos_;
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
        Note(start);
        return Built([&] { return PopFrom(elements_, base); });
      }
      return Fail("invalid character " + DescribeChar(s_[pos_]) + " after array element");
    }
  }

  // The container from `start` has just closed.
  void Note(std::size_t start) {
    if (noted_ != nullptr && pos_ - start >= CheckedText::kNotedFrom &&
        noted_->size() < noted_limit_) {
      noted_->emplace_back(start, pos_);
    }
  }

  std::string_view s_;
  bool streaming_;
  std::vector<CheckedText::Span>* noted_ = nullptr;
  std::size_t noted_limit_ = 0;
  std::size_t pos_;
  // Where strings go when the text is only checked; reused, so checking allocates almost nothing.
  std::string scratch_;
  // The elements and members of the containers being read, innermost last: each container is
  // built once at its final size when it closes, instead of growing step by step.
  Array elements_;
  Object members_;
};

// Reads exactly one value, with only white space after it.
template <bool kBuild>
Result<typename Parser<kBuild>::Node> ParseWhole(std::string_view text,
                                                 std::vector<CheckedText::Span>* noted = nullptr) {
  Parser<kBuild> p(text);
  // Containers of kNotedFrom bytes that do not nest fill at most one entry per kNotedFrom bytes;
  // the margin takes a few levels of nesting. Beyond the limit views walk, as they would anyway.
  if (noted != nullptr)
    p.NoteLongContainers(noted, 2 * (text.size() / CheckedText::kNotedFrom) + 64);
  auto v = p.ParseValue(0);
  if (!v) return v;
  p.SkipSpace();
  if (p.pos() < text.size()) {
    return Fail(
        Failure("invalid character " + DescribeChar(text[p.pos()]) + " after top-level value"));
  }
  return v;
}

}  // namespace

Result<Value> Parse(std::string_view text) { return ParseWhole<true>(text); }

Result<void> Validate(std::string_view text) {
  auto checked = ParseWhole<false>(text);
  if (!checked) return Fail(checked.error());
  return {};
}

Result<CheckedText> CheckedText::Check(std::string_view text) {
  CheckedText checked;
  checked.text_ = text;
  auto ok = ParseWhole<false>(text, &checked.noted_);
  if (!ok) return Fail(ok.error());
  // Noted as they closed, inner before outer; views look them up by their first byte.
  std::sort(checked.noted_.begin(), checked.noted_.end());
  return checked;
}

View CheckedText::Root() const {
  View root(text_);
  root.noted_ = noted_;
  return root;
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

// ---- View -----------------------------------------------------------------------------------
// The text has been checked whole, so reading it again meets no error, and a value nested
// anywhere is shallower than the depth the check allowed.

namespace {

// Bytes that matter when walking past checked text: kInString inside strings, kBetween between
// values.
constexpr unsigned char kInString = 1, kBetween = 2;
constexpr auto kWalkStops = [] {
  std::array<unsigned char, 256> stops{};
  for (const unsigned char c : {'"', '\\'}) stops[c] |= kInString;
  for (const unsigned char c : {'"', '{', '}', '[', ']'}) stops[c] |= kBetween;
  return stops;
}();

// The end of the string literal that starts at `at` (its opening quote) in checked text.
std::size_t SkipString(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if ((kWalkStops[static_cast<unsigned char>(text[i])] & kInString) == 0) continue;
    if (text[i] == '\\') {
      ++i;
    } else {
      return i + 1;
    }
  }
  return text.size();
}

// The end of the value that starts at `at` in checked text: no check, no copy, so walking past
// what a record does not use costs little more than reading its bytes.
std::size_t SkipValue(std::string_view text, std::size_t at) {
  const char first = text[at];
  if (first == '"') return SkipString(text, at);
  if (first != '{' && first != '[') {
    std::size_t i = at;
    while (i < text.size() && text[i] != ',' && text[i] != ']' && text[i] != '}' &&
           text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') {
      ++i;
    }
    return i;
  }
  std::size_t depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if ((kWalkStops[static_cast<unsigned char>(c)] & kBetween) == 0) continue;
    if (c == '"') {
      i = SkipString(text, i) - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return text.size();
}

}  // namespace

View::View(std::string_view text) : text_(text), pos_(0) {
  Parser<false> p(text);
  p.SkipSpace();
  pos_ = p.pos();
}

Kind View::kind() const {
  if (pos_ >= text_.size()) return Kind::kNull;
  switch (text_[pos_]) {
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
      return Kind::kNull;
    default:
      return Kind::kNumber;
  }
}

std::size_t View::FirstItem() const {
  Parser<false> p(text_, false, pos_ + 1);
  p.SkipSpace();
  return text_[p.pos()] == ']' ? kEnd : p.pos();
}

std::size_t View::End() const {
  if (end_ == kEnd) end_ = EndOf(pos_);
  return end_;
}

std::size_t View::EndOf(std::size_t at) const {
  if (!noted_.empty() && (text_[at] == '{' || text_[at] == '[')) {
    const auto it = std::lower_bound(noted_.begin(), noted_.end(), CheckedText::Span(at, 0));
    if (it != noted_.end() && it->first == at) return it->second;
  }
  return SkipValue(text_, at);
}

std::size_t View::NextItem(const View& element) const {
  Parser<false> p(text_, false, element.End());
  p.SkipSpace();
  if (p.Take() != ',') return kEnd;
  p.SkipSpace();
  return p.pos();
}

std::vector<std::pair<std::string, View>> View::Members() const {
  std::vector<std::pair<std::string, View>> members;
  members.reserve(8);  // one allocation for the usual record
  Parser<false> p(text_, false, pos_ + 1);
  p.SkipSpace();
  if (text_[p.pos()] == '}') {
    end_ = p.pos() + 1;
    return members;
  }
  MemberIndex<View> index(members, 0);
  std::string decoded;
  while (true) {
    p.SkipSpace();
    const std::size_t key_at = p.pos();
    const std::size_t plain_end = PlainStringEnd(key_at);
    std::string_view key;
    if (plain_end != kEnd) {
      key = text_.substr(key_at + 1, plain_end - key_at - 1);
      p.MoveTo(plain_end + 1);
    } else {
      decoded.clear();
      (void)p.ParseString(&decoded);
      key = decoded;
    }
    p.SkipSpace();
    p.Take();  // the colon
    p.SkipSpace();
    const std::size_t at = p.pos();
    const std::size_t end = EndOf(at);
    p.MoveTo(end);
    index.Add(std::string(key), View(text_, at, noted_, end));
    p.SkipSpace();
    if (p.Take() != ',') {
      end_ = p.pos();
      return members;
    }
  }
}

Value View::ToValue() const {
  Parser<true> p(text_, false, pos_);
  auto value = p.ParseValue(0);
  return value ? std::move(*value) : Value();
}

std::string View::String() const {
  if (const std::size_t end = PlainStringEnd(pos_); end != kEnd) {
    return std::string(text_.substr(pos_ + 1, end - pos_ - 1));
  }
  Parser<false> p(text_, false, pos_);
  std::string out;
  (void)p.ParseString(&out);
  return out;
}

std::size_t View::PlainStringEnd(std::size_t at) const {
  std::size_t i = at + 1;
  while (i < text_.size() && PlainIn::kBytes[static_cast<unsigned char>(text_[i])]) ++i;
  return i < text_.size() && text_[i] == '"' ? i : kEnd;
}

std::string_view View::NumberLiteral() const { return text_.substr(pos_, End() - pos_); }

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

// What the decoders need of a tree's value and of a view alike.
std::string_view LiteralOf(const Value& v) { return v.number_literal(); }
std::string_view LiteralOf(const View& v) { return v.NumberLiteral(); }
bool BoolOf(const Value& v) { return v.as_bool(); }
bool BoolOf(const View& v) { return v.Bool(); }
std::string StringOf(const Value& v) { return v.as_string(); }
std::string StringOf(const View& v) { return v.String(); }
std::string CompactOf(const Value& v) { return Write(v); }
std::string CompactOf(const View& v) { return Write(v.ToValue()); }

template <class Node>
Failure TypeError(const Node& v, std::string_view type) {
  std::string what = KindName(v.kind());
  if (v.kind() == Kind::kNumber) what += " " + std::string(LiteralOf(v));
  return Failure(fmt::format("json: cannot unmarshal {} into value of type {}", what, type));
}

template <class Node>
Result<void> DecodeStringOf(const Node& v, std::string& out) {
  if (v.kind() != Kind::kString) return Fail(TypeError(v, "string"));
  out = StringOf(v);
  return {};
}

template <class Node>
Result<void> DecodeBoolOf(const Node& v, bool& out) {
  if (v.kind() != Kind::kBool) return Fail(TypeError(v, "bool"));
  out = BoolOf(v);
  return {};
}

template <class Node>
Result<void> DecodeInt64Of(const Node& v, std::int64_t& out) {
  if (v.kind() != Kind::kNumber) return Fail(TypeError(v, "int64"));
  const std::string_view lit = LiteralOf(v);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n);
  if (ec != std::errc() || end != lit.data() + lit.size()) {
    return Fail(TypeError(v, "int64"));
  }
  out = n;
  return {};
}

template <class Node>
Result<void> DecodeDoubleOf(const Node& v, double& out) {
  if (v.kind() != Kind::kNumber) return Fail(TypeError(v, "float64"));
  const std::string_view lit = LiteralOf(v);
  double d = 0;
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  if (ec != std::errc() || end != lit.data() + lit.size() || !std::isfinite(d)) {
    return Fail(TypeError(v, "float64"));
  }
  out = d;
  return {};
}

}  // namespace

std::string Write(const Value& value, WriteOptions options) {
  std::string out;
  out.reserve(EstimatedSize(value, options.indent ? 1 : 0));
  WriteValue(out, value, options, 0);
  return out;
}

Result<void> DecodeString(const Value& v, std::string& out) { return DecodeStringOf(v, out); }
Result<void> DecodeBool(const Value& v, bool& out) { return DecodeBoolOf(v, out); }
Result<void> DecodeInt64(const Value& v, std::int64_t& out) { return DecodeInt64Of(v, out); }
Result<void> DecodeDouble(const Value& v, double& out) { return DecodeDoubleOf(v, out); }
Result<void> DecodeString(const View& v, std::string& out) { return DecodeStringOf(v, out); }
Result<void> DecodeBool(const View& v, bool& out) { return DecodeBoolOf(v, out); }
Result<void> DecodeInt64(const View& v, std::int64_t& out) { return DecodeInt64Of(v, out); }
Result<void> DecodeDouble(const View& v, double& out) { return DecodeDoubleOf(v, out); }

template <class Node>
Result<BasicFields<Node>> BasicFields<Node>::Of(const Node& value) {
  BasicFields fields;
  if (value.is_null()) return fields;
  if (value.kind() != Kind::kObject) return corvane::Fail(TypeError(value, "object"));
  if constexpr (std::is_same_v<Node, Value>) {
    fields.borrowed_ = &value.as_object();
  } else {
    fields.owned_ = value.Members();
  }
  return fields;
}

template <class Node>
const Node* BasicFields<Node>::Get(std::string_view key) const {
  const Node* found = nullptr;
  for (const auto& [k, v] : members()) {
    if (k.size() == key.size() && k == key) return &v;
  }
  for (const auto& [k, v] : members()) {
    if (text::EqualFold(k, key)) found = &v;
  }
  return found;
}

template <class Node>
void BasicFields<Node>::Fail(Failure error) {
  if (!first_error_) first_error_ = std::move(error);
}

namespace {

template <class Node, class T>
void ReadInto(BasicFields<Node>& f, const Node* v, T& out,
              Result<void> (*decode)(const Node&, T&)) {
  if (v == nullptr || v->is_null()) return;
  T tmp{};
  if (auto st = decode(*v, tmp); !st) {
    f.Fail(st.error());
    return;
  }
  out = std::move(tmp);
}

}  // namespace

template <class Node>
void BasicFields<Node>::Read(std::string_view key, std::string& out) {
  ReadInto<Node, std::string>(*this, Get(key), out, DecodeString);
}
template <class Node>
void BasicFields<Node>::Read(std::string_view key, bool& out) {
  ReadInto<Node, bool>(*this, Get(key), out, DecodeBool);
}
template <class Node>
void BasicFields<Node>::Read(std::string_view key, std::int64_t& out) {
  ReadInto<Node, std::int64_t>(*this, Get(key), out, DecodeInt64);
}
template <class Node>
void BasicFields<Node>::Read(std::string_view key, double& out) {
  ReadInto<Node, double>(*this, Get(key), out, DecodeDouble);
}
template <class Node>
void BasicFields<Node>::Read(std::string_view key, std::optional<std::int64_t>& out) {
  const Node* v = Get(key);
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

template <class Node>
void BasicFields<Node>::ReadRaw(std::string_view key, std::string& out) {
  if (const Node* v = Get(key)) out = CompactOf(*v);
}

template <class Node>
std::vector<std::string> BasicFields<Node>::UnknownKeys(
    std::initializer_list<std::string_view> known) const {
  std::vector<std::string> unknown;
  for (const auto& [k, v] : members()) {
    const bool ok = std::any_of(known.begin(), known.end(),
                                [&](std::string_view name) { return text::EqualFold(k, name); });
    if (!ok) unknown.push_back(k);
  }
  return unknown;
}

template <class Node>
Result<void> BasicFields<Node>::status() const {
  if (first_error_) return corvane::Fail(*first_error_);
  return {};
}

template class BasicFields<Value>;
template class BasicFields<View>;

}  // namespace corvane::json
