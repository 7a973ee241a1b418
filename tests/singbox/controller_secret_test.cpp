// Every start gives the engine's controller a secret of its own, unless the template brings one;
// the secret is read back from the runtime configuration for the controller requests.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/json.h"
#include "singbox/runtime_config.h"
#include "support/fs.h"
#include "support/sandbox.h"

namespace corvane::singbox {
namespace {

using testsupport::FileMode;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Each build writes a template with one proxy outbound and the given experimental section into
// engine/config.json. RuntimeConfigService then builds from it into the state directory.
class ControllerSecretTest : public ::testing::Test {
 protected:
  // Builds from `experimental` (a JSON text, or empty for none) and returns the written file.
  std::string Build(const std::string& experimental) {
    // The closing brace is added after the optional experimental part, so both forms stay valid
    // JSON.
    std::string config = R"({"inbounds":[],"outbounds":[{"tag":"proxy"}])";
    if (!experimental.empty()) config += R"(,"experimental":)" + experimental;
    WriteFile(box_.Path("engine/config.json"), config + "}");
    RuntimeConfigService service{box_.Path("engine"), box_.Path("state")};
    Result<std::string> path = service.BuildRuntimeConfig("{}");
    EXPECT_TRUE(path.has_value()) << path.error().message();
    // On failure the EXPECT above records it, and an empty text makes the caller's checks fail
    // instead of reading a missing file.
    return path ? ReadFile(*path) : "";
  }
  std::string Path() const { return box_.Path("state/singbox.runtime.json"); }

  testsupport::Sandbox box_;
};

TEST_F(ControllerSecretTest, AConfiguredControllerGetsAFreshSecretEachBuild) {
  const std::string controller = R"({"clash_api":{"external_controller":"127.0.0.1:39090"}})";
  // The pattern needs 32 lowercase hex characters on a line of their own at the writer's
  // indentation, so the layout is checked as well as the value.
  const std::regex line(R"re(\n      "secret": "([0-9a-f]{32})"\n)re");
  std::smatch first, second;
  const std::string a = Build(controller);
  ASSERT_TRUE(std::regex_search(a, first, line)) << a;
  EXPECT_EQ(ControllerSecret(Path()), first[1].str());
  const std::string b = Build(controller);
  ASSERT_TRUE(std::regex_search(b, second, line)) << b;
  // Two builds from the same template give different secrets.
  EXPECT_NE(first[1].str(), second[1].str());
  EXPECT_EQ(FileMode(Path()), 0600) << "the file holds the secret";
}

// A non-empty string secret is kept. An empty, non-string or absent secret in a clash_api object
// is replaced. A clash_api that is missing or not an object gets no secret.
TEST_F(ControllerSecretTest, OnlyAMissingOrEmptySecretIsReplaced) {
  struct Case {
    const char* name;
    std::string experimental;
    std::string want_secret;  // "<fresh>" for a generated one
  } cases[] = {
      {"the template's own secret stays", R"({"clash_api":{"secret":"mine"}})", "mine"},
      {"an empty secret is replaced", R"({"clash_api":{"secret":""}})", "<fresh>"},
      {"a secret that is not text is replaced", R"({"clash_api":{"secret":5}})", "<fresh>"},
      {"an empty controller object counts", R"({"clash_api":{}})", "<fresh>"},
      {"no controller, no secret", R"({"cache_file":{}})", ""},
      {"a controller that is not an object is left alone", R"({"clash_api":true})", ""},
      {"no experimental section", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string written = Build(c.experimental);
    auto config = json::Parse(written);
    ASSERT_TRUE(config.has_value());
    const json::Value* experimental = config->Find("experimental");
    const json::Value* clash_api = experimental ? experimental->Find("clash_api") : nullptr;
    // Each lookup runs only if the level above it exists, so a missing section yields nullptr.
    const json::Value* secret = clash_api ? clash_api->Find("secret") : nullptr;
    if (c.want_secret.empty()) {
      EXPECT_EQ(secret, nullptr);
      EXPECT_EQ(ControllerSecret(Path()), "");
    } else {
      ASSERT_NE(secret, nullptr);
      ASSERT_TRUE(secret->is_string());
      if (c.want_secret == "<fresh>") {
        EXPECT_TRUE(std::regex_match(secret->as_string(), std::regex("[0-9a-f]{32}")));
      } else {
        EXPECT_EQ(secret->as_string(), c.want_secret);
      }
      EXPECT_EQ(ControllerSecret(Path()), secret->as_string());
    }
  }
  // A missing file yields an empty secret rather than an error.
  EXPECT_EQ(ControllerSecret(box_.Path("none.json")), "") << "an unreadable file has none";
}

}  // namespace
}  // namespace corvane::singbox
