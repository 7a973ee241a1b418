// The JSON layer. Values keep number literals as text, objects keep member order, and the writer
// produces the compact and two-space indented forms the system's files and replies use:
// <, >, & escaped as \u003c \u003e \u0026; U+2028/U+2029 escaped; invalid UTF-8 written as
// \ufffd; keys optionally sorted by their UTF-8 bytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace corvane::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;  // insertion order; keys unique after parsing

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int v) : Value(static_cast<std::int64_t>(v)) {}
  Value(std::int64_t v);
  Value(double v);  // shortest round-trip form: 1024, 10.5, 1e+21, 1e-7
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  // A number written exactly as `literal` (which must be a valid JSON number).
  static Value NumberLiteral(std::string literal);

  Kind kind() const;
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_object() const { return kind() == Kind::kObject; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_string() const { return kind() == Kind::kString; }

  // Accessors; calling one for another kind is a programming error (asserts).
  bool as_bool() const;
  const std::string& number_literal() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Object member lookup by exact key; nullptr when absent or not an object.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Replaces the member's value in place, or appends the member.
  void Set(std::string key, Value value);

  bool operator==(const Value& other) const = default;

 private:
  struct NumberText {
    std::string literal;
    bool operator==(const NumberText&) const = default;
  };
  std::variant<std::monostate, bool, NumberText, std::string, Array, Object> data_;
};

// Nesting deeper than this is refused with an error instead of exhausting the stack.
inline constexpr int kMaxDepth = 1000;

// Parses exactly one value; only white space may follow it.
Result<Value> Parse(std::string_view text);
// Parses the first value and ignores whatever follows it. Empty input fails with "EOF".
Result<Value> ParseFirst(std::string_view text);
// Like ParseFirst, also reporting how many bytes the value (with leading space) took.
Result<std::pair<Value, std::size_t>> ParsePrefix(std::string_view text);

struct WriteOptions {
  bool indent = false;     // two spaces per level, one member per line
  bool sort_keys = false;  // members of every object sorted by key bytes
};
// Serializes a value. No trailing line feed is added.
std::string Write(const Value& value, WriteOptions options = {});
// Appends `s` as a JSON string literal with the escaping rules above.
void AppendQuoted(std::string& out, std::string_view s);

// Checks that `text` is exactly one JSON value, as Parse does and with Parse's errors, without
// building anything.
Result<void> Validate(std::string_view text);

class View;

// A text Validate accepted, with the ends of its long arrays and objects noted while checking
// it: views of it step over those at once instead of walking their bytes again. The text must
// outlive it and its views.
class CheckedText {
 public:
  // Where an array or object begins and ends (one past its closing bracket).
  using Span = std::pair<std::size_t, std::size_t>;
  // Containers shorter than this are walked past; they cost little to walk.
  static constexpr std::size_t kNotedFrom = 4096;

  // Checks `text` as Validate does, with its errors.
  static Result<CheckedText> Check(std::string_view text);
  // The whole text.
  View Root() const;

 private:
  std::string_view text_;
  std::vector<Span> noted_;  // by first byte; at most a number in proportion to the text's size
};

// A value inside JSON text that Validate accepted, read where it lies and only as far as asked:
// a large reply is decoded straight into records, with no tree several times its size. The text
// must outlive the view.
class View {
 public:
  // The whole of a text Validate accepted.
  explicit View(std::string_view text);

  Kind kind() const;
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_array() const { return kind() == Kind::kArray; }

  // Calls `each(View)` for every element of an array, stopping at the first error it returns.
  template <class F>
  Result<void> ForEachElement(F&& each) const {
    for (std::size_t at = FirstItem(); at != kEnd;) {
      const View element(text_, at, noted_);
      CORVANE_TRY(each(element));
      at = NextItem(element);
    }
    return {};
  }

  // The members of an object as Parse would keep them: a repeated key keeps its first place and
  // its last value.
  std::vector<std::pair<std::string, View>> Members() const;
  // The value as a tree (for the small parts that are kept whole).
  Value ToValue() const;

  // Scalars; each is only meaningful for a value of its kind.
  std::string String() const;
  std::string_view NumberLiteral() const;
  bool Bool() const { return text_[pos_] == 't'; }

 private:
  static constexpr std::size_t kEnd = std::string_view::npos;
  friend class CheckedText;
  View(std::string_view text, std::size_t pos, std::span<const CheckedText::Span> noted,
       std::size_t end = kEnd)
      : text_(text), pos_(pos), noted_(noted), end_(end) {}
  // Positions of the first element, and of the element after `element`, or kEnd.
  std::size_t FirstItem() const;
  std::size_t NextItem(const View& element) const;
  // Where the value ends, walking past it unless Members() already did.
  std::size_t End() const;
  // Where the value at `at` ends: noted by the check, or found by walking past it.
  std::size_t EndOf(std::size_t at) const;
  // The closing quote of the string literal at `at` when the literal is plain ASCII alone, as
  // keys nearly always are, so that its bytes are its value; kEnd otherwise.
  std::size_t PlainStringEnd(std::size_t at) const;

  std::string_view text_;
  std::size_t pos_;                           // the value's first byte
  std::span<const CheckedText::Span> noted_;  // the checked text's noted containers, if any
  // Where the value ends once known: an object's once Members() has walked it, a member's from
  // the walk that found it.
  mutable std::size_t end_ = kEnd;
};

// Typed reading of an object's members with the usual decoder rules: a missing member or null
// leaves the target untouched; a value of another JSON type, a fraction or an out-of-range
// number for an integer, is an error. Reading goes on after an error so that correct members
// still land; status() returns the first error. `Node` is a Value of a tree or a View of text.
template <class Node>
class BasicFields {
 public:
  using Members = std::vector<std::pair<std::string, Node>>;

  // `value` must be an object or null (null reads as an object without members).
  static Result<BasicFields> Of(const Node& value);

  void Read(std::string_view key, std::string& out);
  void Read(std::string_view key, bool& out);
  void Read(std::string_view key, std::int64_t& out);
  void Read(std::string_view key, double& out);
  void Read(std::string_view key, std::optional<std::int64_t>& out);
  // The member's value as compact JSON text ("" when absent; "null" for null).
  void ReadRaw(std::string_view key, std::string& out);
  // The member itself, or nullptr when absent (null included as a value). Valid while the
  // BasicFields lives.
  const Node* Get(std::string_view key) const;
  // Records an error found by the caller while reading a nested value.
  void Fail(Failure error);

  // Keys of the object that match none of `known` (exactly or by case folding).
  std::vector<std::string> UnknownKeys(std::initializer_list<std::string_view> known) const;

  Result<void> status() const;

 private:
  BasicFields() = default;
  // A tree's object is borrowed; a view's members are collected once.
  const Members& members() const { return borrowed_ != nullptr ? *borrowed_ : owned_; }

  const Members* borrowed_ = nullptr;
  Members owned_;
  std::optional<Failure> first_error_;
};
using Fields = BasicFields<Value>;
using ViewFields = BasicFields<View>;

// Scalar decoders with the same rules (null is not accepted here; callers skip it).
Result<void> DecodeString(const Value& v, std::string& out);
Result<void> DecodeBool(const Value& v, bool& out);
Result<void> DecodeInt64(const Value& v, std::int64_t& out);
Result<void> DecodeDouble(const Value& v, double& out);
Result<void> DecodeString(const View& v, std::string& out);
Result<void> DecodeBool(const View& v, bool& out);
Result<void> DecodeInt64(const View& v, std::int64_t& out);
Result<void> DecodeDouble(const View& v, double& out);

}  // namespace corvane::json
