// The JSON forms the web console hands to the page.
#include <gtest/gtest.h>

#include "app/live.h"
#include "base/json.h"

namespace corvane::app {
namespace {

TEST(LiveJSONTest, KeysAndOrderAreFixed) {
  EXPECT_EQ(json::Write(ToJSON(TrafficSample{1, 2, 3, 4, 5})),
            R"({"up":1,"down":2,"up_total":3,"down_total":4,"connections":5})");
  EXPECT_EQ(json::Write(ToJSON(NodeDelay{"东京<1>", 87})),
            R"({"tag":"东京\u003c1\u003e","delay_ms":87})");

  singbox::Connections list{.DownloadTotal = 20, .UploadTotal = 10};
  list.List.push_back(singbox::Connection{
      .ID = "a-1",
      .Upload = 1,
      .Download = 2,
      .Start = "2026-01-01T00:00:00Z",
      .Chains = {"tokyo", "group"},
      .Rule = "final",
      .Metadata = {"tcp", "tun/tun-in", "172.19.0.1", "1.1.1.1", "5000", "443", "example.com",
                   "/usr/bin/curl"},
  });
  EXPECT_EQ(json::Write(ToJSON(list)),
            R"({"upload_total":10,"download_total":20,"connections":[{"id":"a-1","upload":1,)"
            R"("download":2,"start":"2026-01-01T00:00:00Z","chains":["tokyo","group"],)"
            R"("rule":"final","network":"tcp","type":"tun/tun-in","source_ip":"172.19.0.1",)"
            R"("source_port":"5000","destination_ip":"1.1.1.1","destination_port":"443",)"
            R"("host":"example.com","process_path":"/usr/bin/curl"}]})");
}

}  // namespace
}  // namespace corvane::app
