// In-process benchmarks of the JSON layer, the node list and the runtime configuration, each
// beside its reference: RapidJSON for reading and writing the same document, the project's own
// reader and writer for the runtime configuration, a 50-node list for the 10,000-node one.
// Names read "<what>/<subject>"; bench/report pairs each subject with its reference.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "api/client.h"
#include "api/records.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "singbox/runtime_config.h"

namespace {

using namespace corvane;

// The account service's reply with `count` nodes, about 110 bytes a node as the service sends.
std::string NodeReply(int count) {
  std::string s = R"({"code":200,"msg":"ok","data":{"items":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) s += ',';
    s += R"({"id":)" + std::to_string(100000 + i) + R"(,"name":"东京 Tokyo )" + std::to_string(i) +
         R"(","is_free":")" + (i % 3 == 0 ? "1" : "0") + R"(","country":"JP","load":0.)" +
         std::to_string(10 + i % 89) +
         R"(,"tags":["fast","\u4e2d"],"remark":"line \"A\" \/ 10Gbps"})";
  }
  return s + "]}}";
}

const std::string& Reply(int count) {
  static const std::string small = NodeReply(50);
  static const std::string large = NodeReply(10000);
  return count == 50 ? small : large;
}

void SetBytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void ReadNodeReplyCorvane(benchmark::State& state) {
  const std::string& text = Reply(10000);
  for (auto _ : state) benchmark::DoNotOptimize(json::Parse(text));
  SetBytes(state, text.size());
}
BENCHMARK(ReadNodeReplyCorvane)->Name("read_10000_nodes/corvane");

void ReadNodeReplyRapid(benchmark::State& state) {
  const std::string& text = Reply(10000);
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(doc.HasParseError());
  }
  SetBytes(state, text.size());
}
BENCHMARK(ReadNodeReplyRapid)->Name("read_10000_nodes/reference");

// The check alone, the first half of reading a reply into records.
void CheckNodeReply(benchmark::State& state) {
  const std::string& text = Reply(10000);
  for (auto _ : state) benchmark::DoNotOptimize(json::Validate(text));
  SetBytes(state, text.size());
}
BENCHMARK(CheckNodeReply)->Name("check_10000_nodes/corvane");
BENCHMARK(ReadNodeReplyRapid)->Name("check_10000_nodes/reference");

void WriteNodeReplyCorvane(benchmark::State& state) {
  const json::Value doc = *json::Parse(Reply(10000));
  for (auto _ : state) benchmark::DoNotOptimize(json::Write(doc));
  SetBytes(state, Reply(10000).size());
}
BENCHMARK(WriteNodeReplyCorvane)->Name("write_10000_nodes/corvane");

void WriteNodeReplyRapid(benchmark::State& state) {
  rapidjson::Document doc;
  doc.Parse(Reply(10000).c_str());
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  SetBytes(state, Reply(10000).size());
}
BENCHMARK(WriteNodeReplyRapid)->Name("write_10000_nodes/reference");

// An object with `state.range(0)` keys: linear time shows as the same time per key.
std::string ManyKeys(std::int64_t count) {
  std::string s = "{";
  for (std::int64_t i = 0; i < count; ++i) {
    if (i > 0) s += ',';
    s += "\"key" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return s + "}";
}

void ReadManyKeys(benchmark::State& state) {
  const std::string text = ManyKeys(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(json::Parse(text));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ReadManyKeys)->Name("read_object_keys")->Arg(100)->Arg(10000);

void TrimLargeBody(benchmark::State& state) {
  const std::string body = " \n" + Reply(10000) + "\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(text::TrimSpace(body));
}
BENCHMARK(TrimLargeBody)->Name("trim_1MB_body");

// The node list as `corvane nodes` and /api/nodes read it: the reply checked whole in the pass
// that decodes its list into records.
api::NodeListResponseData DecodeReply(const http::Response& response) {
  api::NodeListResponseData data;
  if (!api::DecideResponse(response, api::DecoderFor(data))) std::abort();
  return data;
}

const http::Response& ReplyResponse(int count) {
  static const auto make = [](int n) {
    http::Response response;
    response.status = 200;
    response.body = Reply(n);
    return response;
  };
  static const http::Response small = make(50), large = make(10000);
  return count == 50 ? small : large;
}

void DecodeNodeList(benchmark::State& state) {
  const http::Response& response = ReplyResponse(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(DecodeReply(response));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(DecodeNodeList)->Name("decode_node_list")->Arg(50)->Arg(10000);

// Reading the 10,000-node reply into what the program keeps of it (the records), against
// RapidJSON building its document of the same bytes.
void DecodeNodeReplyCorvane(benchmark::State& state) {
  const http::Response& response = ReplyResponse(10000);
  for (auto _ : state) benchmark::DoNotOptimize(DecodeReply(response));
  SetBytes(state, response.body.size());
}
BENCHMARK(DecodeNodeReplyCorvane)->Name("decode_10000_nodes/corvane");
BENCHMARK(ReadNodeReplyRapid)->Name("decode_10000_nodes/reference");

void WriteNodeListStraight(benchmark::State& state) {
  const api::NodeListResponseData data = DecodeReply(ReplyResponse(10000));
  for (auto _ : state) benchmark::DoNotOptimize(api::NodeListJSON(data.Items));
}
BENCHMARK(WriteNodeListStraight)->Name("api_nodes_10000/corvane");

void WriteNodeListTree(benchmark::State& state) {
  const api::NodeListResponseData data = DecodeReply(ReplyResponse(10000));
  for (auto _ : state) {
    json::Array items;
    for (const auto& node : *data.Items) items.push_back(api::ToJSON(node));
    benchmark::DoNotOptimize(json::Write(json::Object{{"items", std::move(items)}}));
  }
}
BENCHMARK(WriteNodeListTree)->Name("api_nodes_10000/reference");

// A template of about 1 MB: the usual inbounds, outbounds and controller, and many rules.
std::string LargeTemplate() {
  std::string rules;
  for (int i = 0; rules.size() < 1'000'000; ++i) {
    if (i > 0) rules += ",";
    rules += R"({"domain_suffix":["example)" + std::to_string(i) +
             R"(.com","cdn.example.net"],"outbound":"direct","invert":false})";
  }
  return R"({"log":{"level":"info"},"inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":2080}],)"
         R"("outbounds":[{"type":"direct","tag":"proxy"},{"type":"direct","tag":"direct"}],)"
         R"("route":{"rules":[)" +
         rules +
         R"(]},"experimental":{"clash_api":{"external_controller":"127.0.0.1:39090","secret":"s"}}})";
}

struct TemplateDir {
  std::string dir;
  TemplateDir() {
    char name[] = "/tmp/corvane-bench-XXXXXX";
    dir = mkdtemp(name);
    (void)files::WriteFileAtomic(dir + "/config.json", LargeTemplate(), 0600,
                                 files::ExistingMode::kReplace);
  }
  ~TemplateDir() { std::filesystem::remove_all(dir); }
};

void BuildRuntimeConfig(benchmark::State& state) {
  TemplateDir t;
  const singbox::RuntimeConfigService service{t.dir, t.dir};
  for (auto _ : state) {
    benchmark::DoNotOptimize(service.BuildRuntimeConfig(R"({"type":"vless","server":"1.2.3.4"})"));
  }
}
BENCHMARK(BuildRuntimeConfig)->Name("runtime_config_1MB/corvane");

void ReadWriteTemplate(benchmark::State& state) {
  TemplateDir t;
  for (auto _ : state) {
    auto text = files::ReadFile(t.dir + "/config.json");
    auto doc = json::Parse(*text);
    const std::string out = json::Write(*doc, {.indent = true, .sort_keys = true}) + "\n";
    benchmark::DoNotOptimize(
        files::WriteFileAtomic(t.dir + "/copy.json", out, 0600, files::ExistingMode::kKeep));
  }
}
BENCHMARK(ReadWriteTemplate)->Name("runtime_config_1MB/reference");

}  // namespace

BENCHMARK_MAIN();
