// quarlex-cli: the wall time of one call against curl sending the same
// request, and the pretty printer against RapidJSON's PrettyWriter.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>

#include <filesystem>

#include "internal/base/hex.h"
#include "internal/http/client.h"
#include "internal/json/json.h"
#include "internal/testproc/testproc.h"

namespace {

using namespace quarlex;
using namespace std::chrono_literals;

// Finds a sibling binary from the running executable's own path, two levels up: /b/bench/x with
// rel "cmd/y" gives /b/cmd/y. An unreadable link or a missing file gives an empty string, which
// callers must test for.
std::string BuiltProgram(const std::string& rel) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  auto p = self.parent_path().parent_path() / rel;
  return std::filesystem::exists(p) ? p.string() : std::string();
}

// One regtest node for the process benchmarks.
struct Node {
  // Declared first because data is built from it, and because members are destroyed in reverse
  // order: proc goes before the directory it runs in.
  testproc::TempDir dir;
  std::string data = dir / "data";
  std::string port = std::to_string(testproc::FreePort());
  std::unique_ptr<testproc::Process> proc;
  std::string cookie;
  // Stays false on every early return of the constructor, so a benchmark needs to test only this
  // flag.
  bool ok = false;
  Node() {
    std::string bin = BuiltProgram("cmd/quarlexd/quarlexd");
    if (bin.empty()) return;
    auto p = testproc::StartDaemon(bin, data, {"-listen=false", "-rpcport=" + port});
    if (!p) return;
    proc = std::move(*p);
    // Read only once StartDaemon has succeeded; BM_CurlUptime passes the text to curl as its -u
    // credentials.
    cookie = testproc::ReadAll(data + "/.cookie");
    ok = !cookie.empty();
  }
};

// The node starts on the first call and is then shared; a failed start is kept too, not retried.
Node& TheNode() {
  static Node n;
  return n;
}

// Spawning the process and waiting for its exit both fall inside the timed loop, so process
// start-up is part of the result. A failed spawn, a wait without a status or a non-zero exit marks
// the run as an error.
void RunOnce(benchmark::State& state, const std::string& bin, const std::vector<std::string>& args) {
  auto p = testproc::Process::Spawn(bin, args);
  if (!p) {
    state.SkipWithError("spawn failed");
    return;
  }
  auto st = (*p)->Wait(30s);
  if (!st || *st != 0) state.SkipWithError("call failed");
}

void BM_CliUptime(benchmark::State& state) {
  Node& n = TheNode();
  std::string cli = BuiltProgram("cmd/quarlex-cli/quarlex-cli");
  if (!n.ok || cli.empty()) {
    state.SkipWithError("quarlexd or quarlex-cli not built");
    return;
  }
  for (auto _ : state) RunOnce(state, cli, {"-regtest", "-datadir=" + n.data, "-rpcport=" + n.port, "uptime"});
}
// Real time is needed because the work happens in child processes, whose CPU time the benchmark's
// own CPU clock would miss.
BENCHMARK(BM_CliUptime)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlUptime(benchmark::State& state) {
  Node& n = TheNode();
  if (!n.ok || ::access("/usr/bin/curl", X_OK) != 0) {
    state.SkipWithError("quarlexd or curl missing");
    return;
  }
  // Fixed text built before the loop, so that only the curl run is timed.
  const std::string body = R"({"id":"quarlex-cli","jsonrpc":"1.0","method":"uptime","params":[]})";
  for (auto _ : state) {
    RunOnce(state, "/usr/bin/curl",
            {"-s", "-o", "/dev/null", "-u", n.cookie, "-H", "Content-Type: application/json", "-d", body,
             "http://127.0.0.1:" + n.port + "/"});
  }
}
BENCHMARK(BM_CurlUptime)->Unit(benchmark::kMillisecond)->UseRealTime();

// About 20 MB of compact JSON: block-like records with hashes, amounts and arrays.
const std::string& BigResult() {
  static std::string s = [] {
    json::Writer w;
    w.StartArray();
    // Bounded by the length of the text, not by a record count: the size is tested before each
    // record, so the last one may run past the limit.
    for (int i = 0; w.Str().size() < 20'000'000; ++i) {
      uint8_t b[32];
      // The cast keeps the low byte: i = 20, k = 5 gives 265, stored as 9.
      for (int k = 0; k < 32; ++k) b[k] = static_cast<uint8_t>(i * 13 + k);
      w.StartObject();
      w.Key("hash");
      w.String(base::HexEncode(base::ByteView(b, 32)));
      w.Key("value");
      // Widened before multiplying, since the product passes the 32-bit range from i = 21744 on.
      w.Amount(int64_t{i} * 98765);
      w.Key("n");
      w.Int(i);
      w.Key("list");
      w.StartArray();
      w.Int(1);
      w.String("x");
      w.EndArray();
      // An empty object in each record makes the printers handle a container with no members as
      // well as filled ones.
      w.Key("empty");
      w.StartObject();
      w.EndObject();
      w.EndObject();
    }
    w.EndArray();
    return w.Take();
  }();
  return s;
}

void BM_PrettyFacade(benchmark::State& state) {
  const std::string& in = BigResult();
  for (auto _ : state) {
    auto out = json::Indent(in);
    benchmark::DoNotOptimize(out);
  }
  // Throughput counts input bytes, not the longer indented output, so the rates of the benchmarks
  // over this text compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(in.size() * state.iterations()));
}
BENCHMARK(BM_PrettyFacade)->Unit(benchmark::kMillisecond);

// RapidJSON reading the text and its PrettyWriter writing it (literals kept).
void BM_PrettyRapidJSONReaderWriter(benchmark::State& state) {
  const std::string& in = BigResult();
  for (auto _ : state) {
    rapidjson::StringBuffer sb;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(sb);
    w.SetIndent(' ', 2);
    rapidjson::Reader r;
    rapidjson::StringStream ss(in.c_str());
    // With this flag numbers reach the writer as their source text, so no conversion to double and
    // back is timed or can alter digits.
    r.Parse<rapidjson::kParseNumbersAsStringsFlag>(ss, w);
    benchmark::DoNotOptimize(sb.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(in.size() * state.iterations()));
}
BENCHMARK(BM_PrettyRapidJSONReaderWriter)->Unit(benchmark::kMillisecond);

// PrettyWriter alone, over a document parsed beforehand.
void BM_PrettyRapidJSONWriterOnly(benchmark::State& state) {
  const std::string& in = BigResult();
  rapidjson::Document d;
  // Parsed once ahead of the loop, so the timing covers only walking the tree and writing it.
  d.Parse<rapidjson::kParseNumbersAsStringsFlag>(in.c_str());
  for (auto _ : state) {
    rapidjson::StringBuffer sb;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(sb);
    w.SetIndent(' ', 2);
    d.Accept(w);
    benchmark::DoNotOptimize(sb.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(in.size() * state.iterations()));
}
BENCHMARK(BM_PrettyRapidJSONWriterOnly)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
// Checks the same text without producing output, a figure to set beside the printers' times.
void BM_PrettyValidOnly(benchmark::State& state) {
  const std::string& in = BigResult();
  for (auto _ : state) benchmark::DoNotOptimize(quarlex::json::Valid(in));
  state.SetBytesProcessed(static_cast<int64_t>(in.size() * state.iterations()));
}
BENCHMARK(BM_PrettyValidOnly)->Unit(benchmark::kMillisecond);
}  // namespace
