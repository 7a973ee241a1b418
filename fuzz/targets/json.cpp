// JSON reader and writer: whatever the reader accepts, every writer form reads back, and a
// second round trip changes nothing (the writer's output is a fixed point). Checking without a
// tree accepts and refuses exactly what the reader does, with its message, and a view of the
// text reads back as the reader's tree.
#include "base/json.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)json::ParseFirst(input);
  auto parsed = json::Parse(input);
  const Result<void> checked = json::Validate(input);
  const auto noted = json::CheckedText::Check(input);
  FUZZ_CHECK(checked.has_value() == parsed.has_value());
  FUZZ_CHECK(noted.has_value() == parsed.has_value());
  if (!parsed) {
    FUZZ_CHECK(checked.error().message() == parsed.error().message());
    FUZZ_CHECK(noted.error().message() == parsed.error().message());
    return 0;
  }
  FUZZ_CHECK(json::View(input).ToValue() == *parsed);
  FUZZ_CHECK(noted->Root().ToValue() == *parsed);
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
