#include "web/body.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::web {
namespace {

constexpr const char* kBadBody = "{\"error\":\"请求数据格式不正确\"}\n";

Request WithBody(std::string body, bool truncated = false) {
  Request request;
  request.method = "POST";
  request.body = std::move(body);
  request.body_truncated = truncated;
  return request;
}

// Decodes `body` as a select-node body; the ID on success, -999 after a 400 reply.
std::int64_t SelectNodeID(const Request& request) {
  Response response;
  SelectNodeBody target;
  if (decodeBody(request, response, target)) return target.ID;
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, kBadBody);
  return -999;
}

TEST(DecodeBodyTest, SelectNodeBodies) {
  struct Case {
    std::string body;
    std::int64_t id;
  } cases[] = {
      {R"({"id":5})", 5},
      {R"({"ID":3})", 3},  // keys match without regard to case
      {R"( {"id":-9223372036854775808} )", INT64_MIN},
      {"null", 0},  // null leaves the zero value
      {"{}", 0},
      {R"({"id":null})", 0},
      {R"({"id":7} trailing garbage)", 7},  // only the first value is read
      {R"({"id":7}{"id":8})", 7},
      {"", -999},  // empty body
      {"   ", -999},
      {R"({"id":"5"})", -999},  // wrong type
      {R"({"id":1.5})", -999},  // a fraction for an integer
      {R"({"id":9223372036854775808})", -999},
      {R"({"id":5,"name":"x"})", -999},  // unknown key
      {R"({"id":5)", -999},              // cut short
      {R"({"id":)", -999},
      {"[1]", -999},  // not an object
      {R"("id")", -999},
      {"5", -999},
      {"{'id':5}", -999},
  };
  for (const auto& c : cases) EXPECT_EQ(SelectNodeID(WithBody(c.body)), c.id) << c.body;
}

TEST(DecodeBodyTest, ValueMustEndWithinTheFirstMebibyte) {
  const std::string pad(kMaxBodyBytes - 20, ' ');
  // The server keeps the first kMaxBodyBytes bytes and marks the body as going on.
  EXPECT_EQ(SelectNodeID(WithBody(pad + R"({"id":42})", true)), 42);
  // A value that runs past what was kept fails, even though its start looked fine.
  std::string long_value = R"({"id":1,"x":")" + std::string(kMaxBodyBytes, 'a');
  long_value.resize(kMaxBodyBytes);
  EXPECT_EQ(SelectNodeID(WithBody(long_value, true)), -999);
  // A number that reaches the end of the kept bytes may have gone on beyond them.
  EXPECT_EQ(SelectNodeID(WithBody(std::string(kMaxBodyBytes - 4, ' ') + "null", true)), -999);
  EXPECT_EQ(SelectNodeID(WithBody(std::string(kMaxBodyBytes - 5, ' ') + "null ", true)), 0);
}

TEST(DecodeBodyTest, OtherRecords) {
  Response response;
  LoginBody login;
  ASSERT_TRUE(decodeBody(WithBody(R"({"Email":" a@b.c ","PASSWORD":" pw "})"), response, login));
  EXPECT_EQ(login.Email, " a@b.c ");  // passed on as received
  EXPECT_EQ(login.Password, " pw ");
  EXPECT_FALSE(
      decodeBody(WithBody(R"({"email":"a","password":"b","remember":true})"), response, login));
  EXPECT_FALSE(decodeBody(WithBody(R"({"email":1})"), response, login));

  RouteModeBody mode;
  ASSERT_TRUE(decodeBody(WithBody(R"({"mode":" Rule "})"), response, mode));
  EXPECT_EQ(mode.Mode, " Rule ");

  StartBody start;
  ASSERT_TRUE(decodeBody(WithBody(R"({"node_id":7})"), response, start));
  EXPECT_EQ(start.NodeID, 7);
  start = {};
  ASSERT_TRUE(decodeBody(WithBody(R"({"node_id":null})"), response, start));
  EXPECT_FALSE(start.NodeID.has_value());
  ASSERT_TRUE(decodeBody(WithBody("{}"), response, start));
  EXPECT_FALSE(start.NodeID.has_value());
  EXPECT_FALSE(decodeBody(WithBody(R"({"node_id":"7"})"), response, start));
  EXPECT_FALSE(decodeBody(WithBody(R"({"nodeid":7})"), response, start));
}

}  // namespace
}  // namespace corvane::web
