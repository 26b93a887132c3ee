// Explorer index and live cache: replaying the index file against a plain
// read with CRC of the same bytes, the rich list over many addresses, and a
// live-cache hit.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "explorer/index.h"
#include "explorer/live.h"
#include "internal/base/hex.h"
#include "internal/base/sha256.h"

namespace {

using namespace quarlex;
using namespace quarlex::explorer;

std::string hexOf(uint64_t seed) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(seed >> (8 * i));
  return base::HexEncode(base::Sha256(base::ByteView(b, 8)));
}

// A directory holding an index of n synthetic blocks of about 1 KB: a
// coinbase and a payment spending the previous block's coinbase.
struct ReplayFixture {
  std::filesystem::path dir;
  size_t bytes = 0;
  explicit ReplayFixture(int n) {
    dir = std::filesystem::temp_directory_path() / ("explorer-bench-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    auto ix = std::move(*OpenIndex(dir.string()));
    std::string prev, prevCb;
    for (int h = 0; h < n; ++h) {
      BlockRec r;
      r.Height = h;
      r.Hash = hexOf(uint64_t(h) * 2 + 1);
      r.Prev = prev;
      r.Time = 1'700'000'000 + h * 60;
      r.Algo = "sha256d";
      r.Size = 1000;
      r.Difficulty = 12345.678;
      TxRec cb{hexOf(uint64_t(h) * 2 + 2), true, 150, {}, {}};
      cb.Outs.push_back(IO{"Qaddr" + std::to_string(h % 5000) + "xxxxxxxxxxxxxxxxxxxxxxxxx", 1'000'000'000, "", 0, "pubkeyhash"});
      r.Txs.push_back(cb);
      if (h > 1) {
        TxRec pay{hexOf(uint64_t(h) * 7 + 100000000), false, 226, {}, {}};
        pay.Ins.push_back(IO{"", 1'000'000'000, prevCb, 0, ""});
        for (uint32_t k = 0; k < 4; ++k)
          pay.Outs.push_back(IO{"Qaddr" + std::to_string((h * 3 + k) % 5000) + "yyyyyyyyyyyyyyyyyyyyyyyyy",
                                200'000'000, "", k, "pubkeyhash"});
        r.Txs.push_back(pay);
      }
      (void)ix->Append(r);
      prev = r.Hash;
      prevCb = cb.ID;
    }
    (void)ix->Close();
    bytes = std::filesystem::file_size(dir / "blocks.dat");
  }
  ~ReplayFixture() { std::filesystem::remove_all(dir); }
};

ReplayFixture& replayFixture() {
  static ReplayFixture f(100000);
  return f;
}

void ExplorerIndexReplay(benchmark::State& state) {
  auto& f = replayFixture();
  for (auto _ : state) {
    auto ix = OpenIndex(f.dir.string());
    if (!ix) state.SkipWithError("open failed");
    benchmark::DoNotOptimize((*ix)->Height());
    state.PauseTiming();
    ix->reset();
    state.ResumeTiming();
  }
  state.counters["blocks/s"] = benchmark::Counter(100000.0 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["MB"] = static_cast<double>(f.bytes) / 1e6;
}
BENCHMARK(ExplorerIndexReplay)->Unit(benchmark::kMillisecond)->Iterations(3);

// Reads the file through buf and returns the CRC-32 of every byte.
uLong ReadWithCRC(const std::filesystem::path& path, std::vector<unsigned char>& buf) {
  int fd = ::open(path.c_str(), O_RDONLY);
  uLong crc = 0;
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) crc = crc32_z(crc, buf.data(), static_cast<size_t>(n));
  ::close(fd);
  return crc;
}

// The floor for a replay: reading the same file through a 1 MiB buffer and
// computing the CRC of every byte.
void ExplorerIndexReadCRC(benchmark::State& state) {
  auto& f = replayFixture();
  std::vector<unsigned char> buf(1 << 20);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ReadWithCRC(f.dir / "blocks.dat", buf));
  }
  state.counters["blocks/s"] = benchmark::Counter(100000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(ExplorerIndexReadCRC)->Unit(benchmark::kMillisecond);

// The two above interleaved, so that a shared machine's load falls on both
// alike: each iteration reads the file once and replays it once; "ratio" is
// replay time over read time.
void ExplorerIndexReplayOverRead(benchmark::State& state) {
  auto& f = replayFixture();
  std::vector<unsigned char> buf(1 << 20);
  double replay = 0, read = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ReadWithCRC(f.dir / "blocks.dat", buf));
    auto t1 = std::chrono::steady_clock::now();
    auto ix = OpenIndex(f.dir.string());
    if (!ix) state.SkipWithError("open failed");
    benchmark::DoNotOptimize((*ix)->Height());
    auto t2 = std::chrono::steady_clock::now();
    state.PauseTiming();
    ix->reset();
    state.ResumeTiming();
    read += std::chrono::duration<double>(t1 - t0).count();
    replay += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = read > 0 ? replay / read : 0;
}
BENCHMARK(ExplorerIndexReplayOverRead)->Unit(benchmark::kMillisecond)->Iterations(5);

void ExplorerRichList(benchmark::State& state) {
  static std::unique_ptr<Index> ix;
  static std::filesystem::path dir;
  if (!ix) {
    dir = std::filesystem::temp_directory_path() / std::string("explorer-rich-").append(std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    ix = std::move(*OpenIndex(dir.string()));
    BlockRec g{0, hexOf(1), "", 0, "sha256d", false, "", 0, "", 0, 0, {}};
    (void)ix->Append(g);
    // 10^6 addresses over 100 blocks of 10^4 outputs.
    std::string prev = g.Hash;
    for (int b = 1; b <= 100; ++b) {
      BlockRec r{b, hexOf(1000 + b), prev, 0, "sha256d", false, "", 0, "", 0, 0, {}};
      TxRec t{hexOf(5000 + b), true, 0, {}, {}};
      for (uint32_t k = 0; k < 10000; ++k)
        t.Outs.push_back(IO{std::string("A").append(std::to_string(b * 10000 + k)), int64_t(1 + (b * 7919 + k * 104729) % 100000), "", k, "pubkeyhash"});
      r.Txs.push_back(std::move(t));
      (void)ix->Append(r);
      prev = r.Hash;
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(ix->RichList(20));
  state.counters["addresses"] = static_cast<double>(ix->Stats().Addresses);
}
BENCHMARK(ExplorerRichList)->Unit(benchmark::kMillisecond);

struct NullCaller final : Caller {
  base::Status Call(const Context&, std::string_view, std::string_view, Target*) override {
    return base::Ok();
  }
};

void ExplorerLiveCacheGet(benchmark::State& state) {
  NullCaller node;
  LiveCache cache(node, std::chrono::hours(1), std::chrono::milliseconds(0));
  auto ctx = Context::Background();
  cache.Get(ctx);
  for (auto _ : state) benchmark::DoNotOptimize(cache.Get(ctx));
}
BENCHMARK(ExplorerLiveCacheGet);

}  // namespace
