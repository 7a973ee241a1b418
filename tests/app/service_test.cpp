/*
 * Checks how NewFromEnvironment builds a Service from environment variables. It places the
 * settings and session files under the XDG config directory and the state directory under XDG
 * state or HOME. It also takes the engine directory and the API base URL, and creates a route
 * client with a fixed local address and timeout.
 */
#include "app/service.h"

#include <gtest/gtest.h>

#include "support/fs.h"
#include "support/sandbox.h"

namespace corvane::app {
namespace {

using testsupport::ScopedEnv;

TEST(NewFromEnvironment, AssemblesLocationsAddressAndControllerClient) {
  testsupport::Sandbox box;
  for (const char* name : {"config.json", "geoip_cn.srs", "geosite_cn.srs"}) {
    // The engine directory is filled with the three files it is expected to hold, each left empty.
    testsupport::WriteFile(box.Path("engine/") + name, "");
  }
  // An empty XDG_STATE_HOME counts as unset, so the state directory falls back to HOME: "/home/u"
  // gives "/home/u/.local/state/corvane". The trailing slash of "/cfg/" does not double up in
  // "/cfg/corvane/settings.json".
  ScopedEnv env({{"XDG_CONFIG_HOME", "/cfg/"},
                 {"XDG_STATE_HOME", ""},
                 {"HOME", "/home/u"},
                 {"CORVANE_SINGBOX_DIR", box.Path("engine")},
                 {"CORVANE_API_BASE_URL", std::nullopt}});
  auto service = NewFromEnvironment();
  ASSERT_TRUE(service) << service.error().message();
  EXPECT_EQ((*service)->Settings.Path, "/cfg/corvane/settings.json");
  EXPECT_EQ((*service)->Session.Path, "/cfg/corvane/session.json");
  EXPECT_EQ((*service)->StateDir, "/home/u/.local/state/corvane");
  EXPECT_EQ((*service)->SingboxDir, box.Path("engine"));
  EXPECT_EQ((*service)->APIBaseURL, CORVANE_DEFAULT_API_BASE_URL);
  ASSERT_NE((*service)->RouteService, nullptr);
  EXPECT_EQ((*service)->RouteService->baseURL, "http://127.0.0.1:39090");
  EXPECT_EQ((*service)->RouteService->timeout, std::chrono::seconds(3));
}

TEST(NewFromEnvironment, BaseURLIsTakenAsGivenUnlessBlank) {
  ScopedEnv env(
      {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_STATE_HOME", std::nullopt}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", CORVANE_DEFAULT_API_BASE_URL},
      {" \t\n ", CORVANE_DEFAULT_API_BASE_URL},
      {"\u3000", CORVANE_DEFAULT_API_BASE_URL},  // ideographic space is white space too
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"  http://x/ ", "  http://x/ "},
  };
  for (const auto& [value, want] : cases) {
    env.Set("CORVANE_API_BASE_URL", value);
    auto service = NewFromEnvironment();
    ASSERT_TRUE(service);
    EXPECT_EQ((*service)->APIBaseURL, want) << "[" << value << "]";
  }
}

TEST(NewFromEnvironment, FailsWhenTheStateDirectoryNeedsAMissingHome) {
  // With XDG_STATE_HOME unset, the state directory needs HOME, so an empty HOME fails the whole
  // construction even though XDG_CONFIG_HOME is set.
  ScopedEnv env({{"XDG_CONFIG_HOME", "/cfg"}, {"XDG_STATE_HOME", std::nullopt}, {"HOME", ""}});
  auto service = NewFromEnvironment();
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error().message(), "$HOME is not defined");
}

}  // namespace
}  // namespace corvane::app
