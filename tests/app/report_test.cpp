/*
 * Checks the report helpers that keep secrets out of shared output. IsSecretKey judges a JSON key
 * by its name alone. RedactSecrets replaces the values under such keys anywhere in a tree and
 * collects the strings it removed. ScrubSecrets then strips those strings from free text.
 */
#include "app/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::app {
namespace {

TEST(Report, SecretKeysAreKnownByName) {
  for (const char* key :
       {"password", "Password", "token", "secret", "uuid", "private_key", "pre_shared_key", "psk",
        "auth_str", "short_id", "key", "obfs_password", "access_token", "Authorization"}) {
    EXPECT_TRUE(IsSecretKey(key)) << key;
  }
  // Near misses stay visible: "public_key" and "key_path" contain the word key, yet only a bare
  // "key" counts as secret.
  for (const char* key : {"server", "public_key", "peer_public_key", "tag", "type", "email",
                          "server_port", "key_path", "method"}) {
    EXPECT_FALSE(IsSecretKey(key)) << key;
  }
}

TEST(Report, RedactionRemovesSecretValuesAtAnyDepthAndRemembersThem) {
  auto config = json::Parse(R"({"outbounds":[{"tag":"proxy","uuid":"u-1234",
      "users":[{"password":"p-1234"}],"tls":{"key":["-----BEGIN KEY-----","body"]}},
      {"secret":null}]})");
  ASSERT_TRUE(config);
  std::vector<std::string> removed;
  const json::Value redacted = RedactSecrets(*config, removed);
  // The array under "key" collapses to one marker while both of its strings are remembered, in
  // order; a null value is left as null and adds nothing to removed.
  EXPECT_EQ(json::Write(redacted),
            R"({"outbounds":[{"tag":"proxy","uuid":"[已移除]","users":[{"password":"[已移除]"}],)"
            R"("tls":{"key":"[已移除]"}},{"secret":null}]})");
  EXPECT_THAT(removed, ::testing::ElementsAre("u-1234", "p-1234", "-----BEGIN KEY-----", "body"));
}

TEST(Report, ScrubbingRemovesEveryFormOfASecret) {
  EXPECT_EQ(ScrubSecrets("a s3cr3t<&> b s3cr3t\\u003c\\u0026\\u003e c", {"s3cr3t<&>"}),
            "a [已移除] b [已移除] c");
  // The longer secret goes whole even when a shorter one lies inside it; tiny values stay.
  EXPECT_EQ(ScrubSecrets("abcdefgh abcd ab", {"abcd", "abcdefgh", "ab"}), "[已移除] [已移除] ab");
}

}  // namespace
}  // namespace corvane::app
