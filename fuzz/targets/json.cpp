// JSON reader and writer: whatever the reader accepts, every writer form reads back, and a
// second round trip changes nothing (the writer's output is a fixed point). Checking without a
// tree accepts and refuses exactly what the reader does, with its message, and decoding records
// in the one pass of json::Reader gives what decoding them from the tree gives: the same values
// or the same error.
#include "base/json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"

using namespace corvane;

namespace {

// A record with a field of every kind, and a list of such records. Single-letter keys, so that
// the fuzzer finds them in every letter case (and as U+017F and U+212A, which fold to s and k).
struct Record {
  std::optional<std::vector<Record>> a;
  std::string s;
  bool b = false;
  std::int64_t i = 0;
  double d = 0;
  std::optional<std::int64_t> o;
  std::string k;
  bool operator==(const Record&) const = default;
};

Result<void> FromTree(const json::Value& value, Record& out) {
  CORVANE_ASSIGN_OR_RETURN(auto fields, json::Fields::Of(value));
  fields.Read("s", out.s);
  fields.Read("b", out.b);
  fields.Read("i", out.i);
  fields.Read("d", out.d);
  fields.Read("o", out.o);
  fields.ReadRaw("k", out.k);
  if (const json::Value* list = fields.Get("a"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return Fail("not a list");
    out.a.emplace();
    for (const json::Value& element : list->as_array()) {
      Record record;
      CORVANE_TRY(FromTree(element, record));
      out.a->push_back(std::move(record));
    }
  }
  return fields.status();
}

Result<void> FromReader(json::Reader& in, Record& out) {
  const auto read_list = [&out](json::Reader& list) -> Result<void> {
    const json::Kind kind = list.Peek();
    if (kind == json::Kind::kNull) return list.Skip();
    if (kind != json::Kind::kArray) {
      CORVANE_TRY(list.Skip());
      return Fail("not a list");
    }
    out.a.emplace();
    return list.ReadArray([&out](json::Reader& element) -> Result<void> {
      Record record;
      CORVANE_TRY(FromReader(element, record));
      out.a->push_back(std::move(record));
      return {};
    });
  };
  // The list first: the tree's decoding returns its error before the scalars'.
  return in.ReadObject({{"a", json::Nested{read_list, [&out, before = out.a] { out.a = before; }}},
                        {"s", &out.s},
                        {"b", &out.b},
                        {"i", &out.i},
                        {"d", &out.d},
                        {"o", &out.o},
                        {"k", json::RawJSON{&out.k}}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)json::ParseFirst(input);
  auto parsed = json::Parse(input);
  const Result<void> checked = json::Validate(input);
  Record by_reader;
  json::Reader reader(input);
  const Result<void> read = reader.Finish(FromReader(reader, by_reader));
  FUZZ_CHECK(checked.has_value() == parsed.has_value());
  if (!parsed) {
    FUZZ_CHECK(checked.error().message() == parsed.error().message());
    FUZZ_CHECK(!read && read.error().message() == parsed.error().message());
    return 0;
  }
  Record by_tree;
  const Result<void> decoded = FromTree(*parsed, by_tree);
  FUZZ_CHECK(decoded.has_value() == read.has_value());
  if (decoded) {
    FUZZ_CHECK(by_reader == by_tree);
  } else {
    FUZZ_CHECK(read.error().message() == decoded.error().message());
  }
  for (const json::WriteOptions options : {json::WriteOptions{}, json::WriteOptions{.indent = true},
                                           json::WriteOptions{.indent = true, .sort_keys = true}}) {
    const std::string once = json::Write(*parsed, options);
    auto again = json::Parse(once);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(json::Write(*again, options) == once);
  }
  // Compact output of a value without invalid UTF-8 reads back as the very same value.
  const std::string compact = json::Write(*parsed);
  if (compact.find("\\ufffd") == std::string::npos) {
    FUZZ_CHECK(*json::Parse(compact) == *parsed);
  }
  return 0;
}
