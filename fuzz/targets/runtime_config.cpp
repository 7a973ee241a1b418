// The runtime configuration builder: the input is the template, a NUL byte, then the node's
// configuration. A build either writes a JSON object whose first inbound is the TUN inbound, or
// fails with a message and writes nothing.
#include "singbox/runtime_config.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/json.h"
#include "check.h"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

// One scratch directory per process, removed at exit.
struct Scratch {
  fs::path root;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "corvane-fuzz-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    root = pattern;
    fs::create_directory(root / "engine");
    fs::create_directory(root / "state");
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Scratch scratch;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  if (split == std::string_view::npos) return 0;
  {
    std::ofstream out(scratch.root / "engine" / "config.json", std::ios::binary | std::ios::trunc);
    out << input.substr(0, split);
  }
  const fs::path written = scratch.root / "state" / singbox::kRuntimeConfigName;
  fs::remove(written);

  const singbox::RuntimeConfigService builder{(scratch.root / "engine").string(),
                                              (scratch.root / "state").string()};
  const auto result = builder.BuildRuntimeConfig(input.substr(split + 1));
  if (!result) {
    FUZZ_CHECK(!result.error().message().empty());
    FUZZ_CHECK(!fs::exists(written));
    return 0;
  }
  FUZZ_CHECK(fs::path(*result) == written);
  std::ifstream in(written, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto config = json::Parse(text);
  FUZZ_CHECK(config.has_value() && config->is_object());
  const json::Value* inbounds = config->Find("inbounds");
  FUZZ_CHECK(inbounds != nullptr && inbounds->is_array() && !inbounds->as_array().empty());
  const json::Value* type = inbounds->as_array().front().Find("type");
  FUZZ_CHECK(type != nullptr && type->is_string() && type->as_string() == "tun");
  return 0;
}
