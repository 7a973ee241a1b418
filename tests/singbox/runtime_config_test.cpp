#include "singbox/runtime_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "support/fs.h"
#include "support/sandbox.h"

namespace corvane::singbox {
namespace {

using ::testing::StartsWith;
using testsupport::FileMode;
using testsupport::ReadFile;
using testsupport::Sandbox;
using testsupport::WriteFile;

// The TUN inbound as it appears first in a top-level "inbounds" list.
const std::string kTun = R"(    {
      "address": "172.19.0.1/30",
      "auto_route": true,
      "mtu": 1500,
      "stack": "system",
      "strict_route": true,
      "tag": "tun-in",
      "type": "tun"
    })";

class RuntimeConfigTest : public ::testing::Test {
 protected:
  // A new service on every call. The state directory sits several levels below directories that do
  // not exist yet, so each first build has to create them.
  RuntimeConfigService Service() const {
    return {sandbox_.Path("engine"), sandbox_.Path("state/deep/corvane")};
  }
  // The one path a successful build returns and writes; every case compares against it.
  std::string OutputPath() const {
    return sandbox_.Path("state/deep/corvane/singbox.runtime.json");
  }
  void WriteTemplate(const std::string& text) {
    WriteFile(sandbox_.Path("engine/config.json"), text);
  }

  Sandbox sandbox_;
};

// One build table row: the template text, the node text and the exact bytes expected in the output
// file.
struct BuildCase {
  const char* name;
  std::string template_json;
  std::string node;
  std::string want;  // the whole file
};

TEST_F(RuntimeConfigTest, WritesTheTemplateWithNodeOutboundPortAndTun) {
  // In the first row, listen_port 2080 becomes 32081, the template's tun-in with mtu 9000 is
  // replaced by kTun, and the node's type vless overrides socks. The node gets tag proxy because
  // it has none of its own.
  const BuildCase cases[] = {
      {"everything sorted, mixed pinned, old tun replaced, other keys untouched",
       R"({"outbounds":[{"type":"direct","tag":"direct"},{"tag":"proxy","type":"socks"}],
           "log":{"level":"info"},
           "inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":2080},
                       {"type":"tun","tag":"tun-in","mtu":9000}],
           "experimental":{"clash_api":{"external_controller":"127.0.0.1:39090"}}})",
       R"({"type":"vless","server":"a.example","server_port":443})",
       "{\n"
       "  \"experimental\": {\n"
       "    \"clash_api\": {\n"
       "      \"external_controller\": \"127.0.0.1:39090\",\n"
       "      \"secret\": \"<secret>\"\n"
       "    }\n"
       "  },\n"
       "  \"inbounds\": [\n" +
           kTun +
           ",\n"
           "    {\n"
           "      \"listen\": \"127.0.0.1\",\n"
           "      \"listen_port\": 32081,\n"
           "      \"tag\": \"mixed-in\",\n"
           "      \"type\": \"mixed\"\n"
           "    }\n"
           "  ],\n"
           "  \"log\": {\n"
           "    \"level\": \"info\"\n"
           "  },\n"
           "  \"outbounds\": [\n"
           "    {\n"
           "      \"tag\": \"direct\",\n"
           "      \"type\": \"direct\"\n"
           "    },\n"
           "    {\n"
           "      \"server\": \"a.example\",\n"
           "      \"server_port\": 443,\n"
           "      \"tag\": \"proxy\",\n"
           "      \"type\": \"vless\"\n"
           "    }\n"
           "  ]\n"
           "}\n"},
      {"only the first of two proxy outbounds (any case) is replaced",
       R"({"inbounds":[],"outbounds":[{"tag":"PROXY","n":1},{"tag":"Proxy","n":2}]})",
       R"({"type":"x"})",
       "{\n  \"inbounds\": [\n" + kTun +
           "\n  ],\n  \"outbounds\": [\n"
           "    {\n      \"tag\": \"proxy\",\n      \"type\": \"x\"\n    },\n"
           "    {\n      \"n\": 2,\n      \"tag\": \"Proxy\"\n    }\n  ]\n}\n"},
      {"a node with its own tag keeps it", R"({"inbounds":[],"outbounds":[{"tag":"proxy"}]})",
       R"({"tag":"node-a"})",
       "{\n  \"inbounds\": [\n" + kTun +
           "\n  ],\n  \"outbounds\": [\n    {\n      \"tag\": \"node-a\"\n    }\n  ]\n}\n"},
      {"an array node replaces the entry as it is, trailing text dropped",
       R"({"inbounds":[],"outbounds":[{"tag":"proxy"},"x"]})", " [1, \"a\"] trailing {",
       "{\n  \"inbounds\": [\n" + kTun +
           "\n  ],\n  \"outbounds\": [\n    [\n      1,\n      \"a\"\n    ],\n    \"x\"\n  ]\n}\n"},
      {"a string node replaces the entry as it is",
       R"({"inbounds":[],"outbounds":[{"tag":"proxy"}]})", R"("raw")",
       "{\n  \"inbounds\": [\n" + kTun + "\n  ],\n  \"outbounds\": [\n    \"raw\"\n  ]\n}\n"},
      {"tun first, every tun-in (any case) dropped, non-objects kept, no mixed-in needed",
       R"({"inbounds":["bare",{"tag":"TUN-IN"},{"tag":"other","listen_port":1},{"tag":"tun-in"},7],
           "outbounds":[{"tag":"proxy"}]})",
       "{}",
       "{\n  \"inbounds\": [\n" + kTun +
           ",\n    \"bare\",\n"
           "    {\n      \"listen_port\": 1,\n      \"tag\": \"other\"\n    },\n    7\n  ],\n"
           "  \"outbounds\": [\n    {\n      \"tag\": \"proxy\"\n    }\n  ]\n}\n"},
      {"only the first mixed-in is pinned; the key is added when missing",
       R"({"inbounds":[{"tag":"Mixed-In"},{"tag":"mixed-in","listen_port":5}],
           "outbounds":[{"tag":"proxy"}]})",
       "{}",
       "{\n  \"inbounds\": [\n" + kTun +
           ",\n"
           "    {\n      \"listen_port\": 32081,\n      \"tag\": \"Mixed-In\"\n    },\n"
           "    {\n      \"listen_port\": 5,\n      \"tag\": \"mixed-in\"\n    }\n  ],\n"
           "  \"outbounds\": [\n    {\n      \"tag\": \"proxy\"\n    }\n  ]\n}\n"},
      {"number literals, escapes, empty containers, duplicate keys, upper case first",
       R"({"inbounds":[],"outbounds":[{"tag":"proxy"}],
           "n":{"a":1.50,"b":12345678901234567890123,"c":-0,"d":1e3},
           "s":"a<b&c>\u4e2d/\u2028","e":{},"l":[],"dup":1,"dup":2,"Z":null,"t":true})",
       "{}",
       "{\n  \"Z\": null,\n  \"dup\": 2,\n  \"e\": {},\n  \"inbounds\": [\n" + kTun +
           "\n  ],\n  \"l\": [],\n"
           "  \"n\": {\n    \"a\": 1.50,\n    \"b\": 12345678901234567890123,\n"
           "    \"c\": -0,\n    \"d\": 1e3\n  },\n"
           "  \"outbounds\": [\n    {\n      \"tag\": \"proxy\"\n    }\n  ],\n"
           "  \"s\": \"a\\u003cb\\u0026c\\u003e中/\\u2028\",\n  \"t\": true\n}\n"},
      {"invalid UTF-8 reads as U+FFFD",
       "{\"inbounds\":[],\"outbounds\":[{\"tag\":\"proxy\"}],\"s\":\"a\xff\"}", "{}",
       "{\n  \"inbounds\": [\n" + kTun +
           "\n  ],\n  \"outbounds\": [\n    {\n      \"tag\": \"proxy\"\n    }\n  ],\n"
           "  \"s\": \"a\xef\xbf\xbd\"\n}\n"},
  };
  // Each row overwrites both the template and the output file, so no row depends on the one before
  // it.
  for (const BuildCase& c : cases) {
    WriteTemplate(c.template_json);
    Result<std::string> path = Service().BuildRuntimeConfig(c.node);
    // ASSERT stops the loop at the first failed build, because the later checks would read a file
    // that was not produced.
    ASSERT_TRUE(path.has_value()) << c.name << ": " << path.error().message();
    EXPECT_EQ(*path, OutputPath()) << c.name;
    // The controller's secret is fresh for every build; everything else is fixed.
    EXPECT_EQ(std::regex_replace(ReadFile(OutputPath()), std::regex(R"("secret": "[0-9a-f]{32}")"),
                                 R"("secret": "<secret>")"),
              c.want)
        << c.name;
  }
}

// One failure row. Exactly one of want and want_prefix is non-empty.
struct FailCase {
  const char* name;
  std::string template_json;  // "<missing>" for no template file
  std::string node;
  std::string want;         // the whole message, or
  std::string want_prefix;  // its beginning when the rest is the reader's own text
};

// The row order follows the order of the checks. The template is read and parsed, then outbounds
// and the proxy entry are checked, then the node is checked and parsed, and inbounds come last.
// For example, a template without outbounds plus a null node reports outbounds, and a bad node
// plus missing inbounds reports the node.
TEST_F(RuntimeConfigTest, FirstFailingCheckDecidesTheError) {
  const std::string template_path = sandbox_.Path("engine/config.json");
  const FailCase cases[] = {
      {"missing template", "<missing>", "{}",
       "未找到 sing-box 配置模板 " + template_path + "：open " + template_path +
           ": no such file or directory"},
      {"empty template", "", "{}", "sing-box 配置模板格式不正确：EOF"},
      {"white space template", " \n", "{}", "sing-box 配置模板格式不正确：EOF"},
      {"array template", "[]", "{}", "", "sing-box 配置模板格式不正确：json: "},
      {"template with comments", "{// c\n}", "{}", "",
       "sing-box 配置模板格式不正确：invalid character"},
      {"trailing comma", R"({"outbounds":[],})", "{}", "", "sing-box 配置模板格式不正确："},
      {"null template", "null", "{}", "sing-box 配置模板缺少 outbounds"},
      {"outbounds before the node", R"({"inbounds":[]})", "  null  ",
       "sing-box 配置模板缺少 outbounds"},
      {"outbounds not a list", R"({"outbounds":{"tag":"proxy"}})", "{}",
       "sing-box 配置模板缺少 outbounds"},
      {"no proxy outbound", R"({"outbounds":[{"tag":"direct"},"proxy",{"tag":1}]})", "{}",
       "sing-box 配置模板缺少 proxy 出站"},
      {"proxy tag key is exact", R"({"outbounds":[{"Tag":"proxy"}]})", "{}",
       "sing-box 配置模板缺少 proxy 出站"},
      {"null node", R"({"outbounds":[{"tag":"proxy"}]})", "  null  ", "服务端未返回有效的节点配置"},
      {"blank node", R"({"outbounds":[{"tag":"proxy"}]})", " \n\t", "服务端未返回有效的节点配置"},
      {"node not JSON before inbounds", R"({"outbounds":[{"tag":"proxy"}]})", "{oops", "",
       "服务端节点配置格式不正确：invalid character"},
      {"no inbounds", R"({"outbounds":[{"tag":"proxy"}]})", "{}", "sing-box 配置模板缺少 inbounds"},
      {"inbounds not a list", R"({"outbounds":[{"tag":"proxy"}],"inbounds":{}})", "{}",
       "sing-box 配置模板缺少 inbounds"},
  };
  for (const FailCase& c : cases) {
    ::unlink(template_path.c_str());
    if (c.template_json != "<missing>") WriteTemplate(c.template_json);
    Result<std::string> path = Service().BuildRuntimeConfig(c.node);
    ASSERT_FALSE(path.has_value()) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(path.error().message(), c.want) << c.name;
    } else {
      EXPECT_THAT(path.error().message(), StartsWith(c.want_prefix)) << c.name;
    }
    // Every failure must happen before anything is written, not after a partial write.
    EXPECT_FALSE(testsupport::Exists(OutputPath())) << c.name << ": nothing is written";
  }
}

// A directory can be opened but not read as a template. It still gets the not-found prefix,
// followed by the system's own error text, so only the prefix is compared.
TEST_F(RuntimeConfigTest, TemplateThatIsADirectoryIsUnreadable) {
  std::filesystem::create_directories(sandbox_.Path("engine/config.json"));
  Result<std::string> path = Service().BuildRuntimeConfig("{}");
  ASSERT_FALSE(path.has_value());
  EXPECT_THAT(path.error().message(),
              StartsWith("未找到 sing-box 配置模板 " + sandbox_.Path("engine/config.json") + "："));
}

// The first build creates the file 0600 and the missing state directories 0755.
TEST_F(RuntimeConfigTest, CreatesTheFilePrivateAndOverwritesInPlace) {
  WriteTemplate(R"({"inbounds":[],"outbounds":[{"tag":"proxy"}]})");
  ASSERT_TRUE(Service().BuildRuntimeConfig(R"({"password":"p1"})").has_value());
  EXPECT_EQ(FileMode(OutputPath()), 0600);
  EXPECT_EQ(FileMode(sandbox_.Path("state/deep")), 0755);

  // An existing file keeps its mode as far as owner-only allows, and is replaced whole.
  ::chmod(OutputPath().c_str(), 0640);
  // 5000 bytes is longer than the new output, so any leftover tail would show if the file were not
  // truncated.
  WriteFile(OutputPath(), std::string(5000, 'x'), 0640);
  ASSERT_TRUE(Service().BuildRuntimeConfig("{}").has_value());
  // 0640 limited to owner-only bits gives 0600.
  EXPECT_EQ(FileMode(OutputPath()), 0600);
  EXPECT_EQ(ReadFile(OutputPath()), "{\n  \"inbounds\": [\n" + kTun +
                                        "\n  ],\n  \"outbounds\": [\n    {\n      \"tag\": "
                                        "\"proxy\"\n    }\n  ]\n}\n");

  // A failed build leaves the earlier file alone.
  ASSERT_FALSE(Service().BuildRuntimeConfig("null").has_value());
  // The prefix comes from the second build's output, so the failed null-node build did not touch
  // the file.
  EXPECT_THAT(ReadFile(OutputPath()), StartsWith("{\n  \"inbounds\""));
}

TEST_F(RuntimeConfigTest, StateDirectoryThatCannotBeCreatedIsTheFileSystemsError) {
  WriteTemplate(R"({"inbounds":[],"outbounds":[{"tag":"proxy"}]})");
  // A regular file named state makes creating state/deep fail.
  WriteFile(sandbox_.Path("state"), "a file where a directory should be");
  Result<std::string> path = Service().BuildRuntimeConfig("{}");
  ASSERT_FALSE(path.has_value());
  // The message starts with the failing operation's name, as the file system reports it.
  EXPECT_THAT(path.error().message(), StartsWith("mkdir "));
}

}  // namespace
}  // namespace corvane::singbox
