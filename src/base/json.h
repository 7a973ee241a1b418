// The JSON layer. Values keep number literals as text, objects keep member order, and the writer
// produces the compact and two-space indented forms the system's files and replies use:
// <, >, & escaped as \u003c \u003e \u0026; U+2028/U+2029 escaped; invalid UTF-8 written as
// \ufffd; keys optionally sorted by their UTF-8 bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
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

class Reader;

// A member that Reader::ReadObject decodes into a target of the caller's: the scalar targets
// follow the decoder rules below (null leaves the target untouched, or empties an optional);
// RawJSON takes the value as compact JSON text ("null" for null); Nested hands the value,
// whatever its kind, to the caller.
struct RawJSON {
  std::string* out;
};
struct Nested {
  // Reads the member's value (it must consume it, null included) into the caller's target.
  std::function<Result<void>(Reader&)> read;
  // Puts the target back as it was before the first read, when a later member replaces it.
  std::function<void()> restore;
};
struct Field {
  std::string_view key;
  std::variant<std::string*, bool*, std::int64_t*, double*, std::optional<std::int64_t>*, RawJSON,
               Nested>
      target;
};

// Reads JSON text in one pass, checking all of it as Validate does while it decodes what the
// caller asks for straight into records: no tree, and no second walk over what was checked.
// Errors of the text win over errors of the decoding: a value of the wrong kind is noted and
// reading goes on, and Finish() reports the first error of the text if there is one, wherever
// it lies, with Validate's message. The text must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view text);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The kind of the value at the reading position, by its first byte (null at the end of the
  // text); the value is not consumed.
  Kind Peek();
  // Checks the value at the reading position and steps past it.
  Result<void> Skip();
  // Reads the object at the reading position into `fields`, with the rules of Fields: for each
  // field the member whose key is exactly the field's key, else the last key equal to it under
  // case folding (members keep the place of their first key), a repeated key counting with its
  // last value; a member that replaces an earlier one is read again from the target as it was.
  // Other members are only checked. Null reads as an object without members. The error is the
  // first decoding error in the order of `fields`. Field keys must differ under case folding.
  Result<void> ReadObject(std::span<const Field> fields);
  Result<void> ReadObject(std::initializer_list<Field> fields) {
    return ReadObject(std::span<const Field>(fields.begin(), fields.size()));
  }
  // Reads the array at the reading position, calling `each` with the reader at every element;
  // after the first error `each` returns, the remaining elements are only checked.
  Result<void> ReadArray(const std::function<Result<void>(Reader&)>& each);
  // Ends the reading of the whole text: only white space may follow the value read. Returns the
  // first error of the text, else `decoded` (the result of decoding the value).
  Result<void> Finish(Result<void> decoded);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Typed reading of a tree's object members with the usual decoder rules: a missing member or
// null leaves the target untouched; a value of another JSON type, a fraction or an out-of-range
// number for an integer, is an error. Reading goes on after an error so that correct members
// still land; status() returns the first error.
class Fields {
 public:
  // `value` must be an object or null (null reads as an object without members).
  static Result<Fields> Of(const Value& value);

  void Read(std::string_view key, std::string& out);
  void Read(std::string_view key, bool& out);
  void Read(std::string_view key, std::int64_t& out);
  void Read(std::string_view key, double& out);
  void Read(std::string_view key, std::optional<std::int64_t>& out);
  // The member's value as compact JSON text ("" when absent; "null" for null).
  void ReadRaw(std::string_view key, std::string& out);
  // The member itself, or nullptr when absent (null included as a value). Valid while the
  // object lives.
  const Value* Get(std::string_view key) const;
  // Records an error found by the caller while reading a nested value.
  void Fail(Failure error);

  // Keys of the object that match none of `known` (exactly or by case folding).
  std::vector<std::string> UnknownKeys(std::initializer_list<std::string_view> known) const;

  Result<void> status() const;

 private:
  Fields() = default;

  const Object* object_ = nullptr;  // nullptr for null
  std::optional<Failure> first_error_;
};

// Scalar decoders with the same rules (null is not accepted here; callers skip it).
Result<void> DecodeString(const Value& v, std::string& out);
Result<void> DecodeBool(const Value& v, bool& out);
Result<void> DecodeInt64(const Value& v, std::int64_t& out);
Result<void> DecodeDouble(const Value& v, double& out);

}  // namespace corvane::json
