// The response envelope decision, row by row, against a real HTTP server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/client.h"
#include "support/fake_account.h"

namespace corvane::api {
namespace {

using testsupport::FakeAccount;

// One case of the decision table: the fake server answers with `status` and `body`. The row then
// expects either success with `items` or a failure carrying the remaining fields.
struct Row {
  const char* name;
  int status;
  std::string body;
  // Expected outcome: an empty message means success with `items`.
  std::string message;
  // The expected Error::APICode. It stays 0 whenever the envelope itself did not decode: "numeric
  // msg" carries code 500 yet expects 0. "bad node at the end" expects 200 because the envelope
  // decoded and only a node failed.
  std::int64_t api_code = 0;
  // The expected IsAuthorizationFailure(). The rows set it for HTTP 403, for code 401 and for code
  // 403.
  bool authorization_failure = false;
  // Expected (id, name) pairs, in response order. A node without a name contributes an empty name,
  // as {3, ""} in "other 2xx status".
  std::vector<std::pair<std::int64_t, std::string>> items = {};
};

// A node list long enough that the reader steps over it without walking it again, with its
// records as the table expects them.
struct LongList {
  std::string json;
  std::vector<std::pair<std::int64_t, std::string>> items;
};
// Appends nodes with ids counting up from `first` until the text reaches 6000 bytes. Nodes(100)
// starts with id 100 named "节点 100". `extra` is spliced in before the closing bracket, so a
// malformed node can sit after the long run of good ones.
LongList Nodes(std::int64_t first, std::string_view extra = "") {
  LongList list{"[", {}};
  // The size test runs before each node, so the last node may carry the text past 6000 bytes.
  for (std::int64_t id = first; list.json.size() < 6000; ++id) {
    const std::string name = "节点 " + std::to_string(id);
    // "[" alone has size 1, so every node except the first gets a leading comma.
    if (list.json.size() > 1) list.json += ',';
    list.json += R"({"id":)" + std::to_string(id) + R"(,"name":")" + name +
                 R"(","is_free":"0","tags":["a","b"]})";
    list.items.emplace_back(id, name);
  }
  // `extra` must bring its own leading comma, as `,{"id":"7"}` does in the bad-node row.
  list.json += std::string(extra) + "]";
  return list;
}

// Built once through function-local statics. Lists a, b and c use disjoint id ranges starting at
// 100, 200 and 300, so the expected items show which duplicate member the decoder kept.
const std::vector<Row>& Rows() {
  static const LongList a = Nodes(100), b = Nodes(200), c = Nodes(300);
  // Rows, as shown: the last duplicate of an exact key wins, and an exact "data" beats case-folded
  // ones. A non-2xx status without a msg gives "HTTP n" even when the data is valid. A non-empty
  // msg wins over the status. A code other than 200 gives "code n". Null, missing or blank data
  // gives the no-valid-data message. An empty body depends on the status.
  static const std::vector<Row> rows = {
      {"repeated data: the last counts", 200,
       R"({"code":200,"data":{"items":)" + a.json + R"(},"data":{"items":)" + b.json + "}}", "", 0,
       false, b.items},
      {"repeated items: the last counts", 200,
       R"({"data":{"items":)" + a.json + R"(,"items":)" + b.json + R"(},"code":200})", "", 0, false,
       b.items},
      // Members keep the place of their first key: "DATA" is the last key equal to "data".
      {"data under several letter cases", 200,
       R"({"Data":{"items":)" + a.json + R"(},"DATA":{"items":)" + b.json +
           R"(},"Data":{"items":)" + c.json + R"(},"code":200})",
       "", 0, false, b.items},
      {"exact data before folded data", 200,
       R"({"data":{"items":)" + a.json + R"(},"DATA":{"items":)" + b.json + R"(},"code":200})", "",
       0, false, a.items},
      {"bad node at the end of a long list", 200,
       R"({"code":200,"data":{"items":)" + Nodes(100, R"(,{"id":"7"})").json + "}}",
       "接口返回数据格式不正确。", 200},
      {"broken text after a long list", 200,
       R"({"code":200,"data":{"items":)" + a.json + R"(},"msg":"ok",})",
       "接口返回数据格式不正确。"},
      {"empty body, 200", 200, "", "接口未返回有效数据。"},
      {"spaces only, 200", 200, "  \n ", "接口未返回有效数据。"},
      {"empty body, 403", 403, "", "请求失败（HTTP 403）。", 0, true},
      {"spaces only, 500", 500, " \t", "请求失败（HTTP 500）。"},
      {"html page", 200, "<html><body>gateway</body></html>", "接口返回数据格式不正确。"},
      {"array body", 200, "[1,2]", "接口返回数据格式不正确。"},
      {"string code", 200, R"({"code":"200","data":{}})", "接口返回数据格式不正确。"},
      {"fractional code", 200, R"({"code":200.5,"data":{}})", "接口返回数据格式不正确。"},
      {"numeric msg", 200, R"({"code":500,"msg":5})", "接口返回数据格式不正确。"},
      {"trailing garbage", 200, R"({"code":200,"data":{}} x)", "接口返回数据格式不正确。"},
      {"node list",
       200,
       R"({"code":200,"data":{"items":[{"id":7,"name":"A","is_free":"1"},{"id":12,"name":"B"}]},"msg":""})",
       "",
       0,
       false,
       {{7, "A"}, {12, "B"}}},
      {"empty data object", 200, R"({"code":200,"data":{},"msg":"ok"})", ""},
      {"null items", 200, R"({"code":200,"data":{"items":null}})", ""},
      {"other 2xx status",
       201,
       R"({"code":200,"data":{"items":[{"id":3}]}})",
       "",
       0,
       false,
       {{3, ""}}},
      {"keys in other letter case",
       200,
       R"({"Code":200,"Data":{"Items":[{"ID":9,"Name":"N"}]}})",
       "",
       0,
       false,
       {{9, "N"}}},
      {"numeric is_free", 200, R"({"code":200,"data":{"items":[{"id":7,"is_free":1}]}})",
       "接口返回数据格式不正确。", 200},
      {"string id", 200, R"({"code":200,"data":{"items":[{"id":"7"}]}})",
       "接口返回数据格式不正确。", 200},
      {"data of another kind", 200, R"({"code":200,"data":[1]})", "接口返回数据格式不正确。", 200},
      {"message trimmed", 200, R"({"code":401,"msg":"  登录已过期 \n"})", "登录已过期", 401, true},
      {"message wins over status", 500, R"({"code":500,"msg":"服务器忙"})", "服务器忙", 500},
      {"valid data under 500", 500, R"({"code":200,"data":{"items":[]},"msg":""})",
       "请求失败（HTTP 500）。", 200},
      {"status 300 is not 2xx", 300, R"({"code":200,"data":{}})", "请求失败（HTTP 300）。", 200},
      {"code not 200", 200, R"({"code":0,"msg":""})", "请求失败（code 0）。"},
      {"code 403 without message", 200, R"({"code":403})", "请求失败（code 403）。", 403, true},
      {"null body", 200, "null", "请求失败（code 0）。"},
      {"null data", 200, R"({"code":200,"data":null,"msg":""})", "接口未返回有效数据。", 200},
      {"null data with spaces", 200, R"({"code":200,"data": null ,"msg":" "})",
       "接口未返回有效数据。", 200},
      {"missing data", 200, R"({"code":200})", "接口未返回有效数据。", 200},
  };
  // Returns a reference to the static vector, which stays valid for the whole test run.
  return rows;
}

// One FakeAccount serves the whole suite. Each row reprograms its answer before the request.
class EnvelopeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { account_ = std::make_unique<FakeAccount>(); }
  // Destroys the shared fake account after the last test of the suite.
  static void TearDownTestSuite() { account_.reset(); }
  static std::unique_ptr<FakeAccount> account_;
};
std::unique_ptr<FakeAccount> EnvelopeTest::account_;

// A single client is reused for every row, so each row differs only in the server's answer.
TEST_F(EnvelopeTest, DecisionTable) {
  auto client = NewClient(account_->BaseURL());
  ASSERT_TRUE(client) << client.error().message();
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    // Sets the reply for this row before the request, replacing the previous row's answer.
    account_->Answer("GET", kNodeListPath, row.status, row.body);
    // A fresh result per row keeps items decoded for an earlier row from being compared again.
    NodeListResponseData result;
    auto status = client->Get(Context::Background(), kNodeListPath, result);
    if (row.message.empty()) {
      ASSERT_TRUE(status) << status.error().message();
      std::vector<std::pair<std::int64_t, std::string>> items;
      // Items is optional. Absent items ("empty data object") and null items ("null items") both
      // compare as an empty list.
      for (const auto& item : result.Items.value_or(std::vector<api::NodeItem>{}))
        items.emplace_back(item.ID, item.Name);
      EXPECT_EQ(items, row.items);
      continue;
    }
    // On failure the message is checked twice: once on the outer error and once on the api Error
    // that Find<Error> must locate inside it.
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), row.message);
    const Error* api_error = status.error().Find<Error>();
    ASSERT_NE(api_error, nullptr);
    EXPECT_EQ(api_error->Message, row.message);
    // StatusCode is the HTTP status even for 200 rows that failed on their content.
    EXPECT_EQ(api_error->StatusCode, row.status);
    EXPECT_EQ(api_error->APICode, row.api_code);
    // ResponseContent keeps the raw body as sent, whitespace-only bodies included.
    EXPECT_EQ(api_error->ResponseContent, row.body);
    EXPECT_EQ(api_error->IsAuthorizationFailure(), row.authorization_failure);
  }
}

// Login data is decoded without trimming (" t0k " stays as sent). Fields the client does not use,
// such as "extra", are ignored.
TEST_F(EnvelopeTest, LoginAndConnectionInfoDataDecode) {
  auto client = NewClient(account_->BaseURL());
  ASSERT_TRUE(client);
  account_->Answer("PUT", kLoginPath, 200,
                   R"({"code":200,"data":{"token":" t0k ","vip_end_time":"2030-01-01 00:00:00",)"
                   R"("is_vip":true,"mb":10.5,"extra":[1]},"msg":"登录成功"})");
  LoginResponseData login;
  ASSERT_TRUE(client->Put(Context::Background(), kLoginPath, LoginRequest{"a@b.c", "pw"}, login));
  EXPECT_EQ(login.Token, " t0k ");
  EXPECT_EQ(login.VipEndTime, "2030-01-01 00:00:00");
  EXPECT_TRUE(login.IsVIP);
  EXPECT_EQ(login.MB, 10.5);

  // "config" arrives as an object, but the client keeps its JSON text.
  account_->Answer(
      "POST", kVipConnectionInfoPath, 200,
      R"({"code":200,"data":{"id":8,"name":"东京","config":{"type":"vless","port":443.0}}})");
  VipConnectionInfoData info;
  ASSERT_TRUE(client->Post(Context::Background(), kVipConnectionInfoPath,
                           VipConnectionInfoRequest{8}, info));
  EXPECT_EQ(info.ID, 8);
  EXPECT_EQ(info.Name, "东京");
  // The text is kept as written, so 443.0 stays 443.0 rather than being reformatted.
  EXPECT_EQ(info.Config, R"({"type":"vless","port":443.0})");

  account_->Answer("POST", kVipConnectionInfoPath, 200,
                   R"({"code":200,"data":{"id":8,"config":null}})");
  VipConnectionInfoData null_config;
  ASSERT_TRUE(client->Post(Context::Background(), kVipConnectionInfoPath,
                           VipConnectionInfoRequest{8}, null_config));
  // A null config becomes the four-character text "null", not an empty string.
  EXPECT_EQ(null_config.Config, "null");
}

}  // namespace
}  // namespace corvane::api
