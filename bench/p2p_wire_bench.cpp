// Wire framing: a 1 MiB "block" frame written into and read back from memory,
// measured in the same run against the two double SHA-256 passes over the
// same megabyte that any writer plus reader must make (one checksum each).
// "ratio" is hash time / framing time: 1.0 means framing adds nothing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "internal/base/sha256.h"
#include "node/p2p/wire.h"

namespace {

using namespace quarlex;
using Clock = std::chrono::steady_clock;

const p2p::Magic kMagic = {0xF7, 0x72, 0x6C, 0x78};

struct MemPipe : p2p::MsgWriter, p2p::MsgReader {
  base::Bytes buf;
  size_t pos = 0;
  base::Status WriteAll(base::ByteView d) override {
    // Replaces rather than appends, so a frame has to arrive in a single call; split over two,
    // only the second part would remain.
    buf.assign(d.begin(), d.end());
    pos = 0;
    return base::Ok();
  }
  base::Status ReadFull(std::span<uint8_t> out) override {
    // pos never passes the end of buf, so the subtraction cannot wrap. A short read fails without
    // copying anything or moving pos.
    if (buf.size() - pos < out.size()) return base::Fail(base::ErrUnexpectedEOF);
    std::memcpy(out.data(), buf.data() + pos, out.size());
    pos += out.size();
    return base::Ok();
  }
};

void BM_P2PFrameVsHash(benchmark::State& state) {
  base::Bytes payload(1 << 20);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31);
  MemPipe pipe;
  // Room for the payload and the 24-byte frame header, 1,048,600 bytes, so the first timed write
  // does not have to grow the buffer.
  pipe.buf.reserve(payload.size() + 24);
  double frameNs = 0, hashNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!p2p::WriteMessage(pipe, kMagic, "block", payload)) state.SkipWithError("write");
    auto m = p2p::ReadMessage(pipe, kMagic);
    if (!m) state.SkipWithError("read");
    benchmark::DoNotOptimize(m);
    auto t1 = Clock::now();
    // One pass stands for the writer's checksum and one for the reader's.
    benchmark::DoNotOptimize(base::DoubleSha256(payload));
    benchmark::DoNotOptimize(base::DoubleSha256(payload));
    auto t2 = Clock::now();
    frameNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    hashNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["frame_ms"] = frameNs / 1e6 / static_cast<double>(state.iterations());
  state.counters["hash_ms"] = hashNs / 1e6 / static_cast<double>(state.iterations());
  // Hashing at 4 ms against framing at 5 ms gives 0.8. The guard covers a run in which no frame
  // was timed.
  state.counters["ratio"] = frameNs > 0 ? hashNs / frameNs : 0;
}
BENCHMARK(BM_P2PFrameVsHash)->Unit(benchmark::kMillisecond);

void BM_P2PDecodeInv(benchmark::State& state) {
  std::vector<p2p::InvVect> inv(p2p::MaxInvEntries);
  for (size_t i = 0; i < inv.size(); ++i) {
    inv[i].Type = p2p::InvTypeTx;
    // Writes the index into the first eight bytes, which makes every hash distinct.
    base::StoreLE64(inv[i].Hash.data(), i);
  }
  base::Bytes payload = p2p::EncodeInv(inv);
  for (auto _ : state) {
    auto d = p2p::DecodeInv(payload);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(inv.size()));
}
BENCHMARK(BM_P2PDecodeInv)->Unit(benchmark::kMillisecond);

void BM_P2PDecodeHeaders(benchmark::State& state) {
  std::vector<types::Header> hs(p2p::MaxHeadersPerMsg);
  for (size_t i = 0; i < hs.size(); ++i) hs[i].Nonce = static_cast<uint32_t>(i);
  // Encoded once ahead of the loop, so only decoding a message of the maximum header count is
  // timed.
  base::Bytes payload = p2p::EncodeHeaders(hs);
  for (auto _ : state) {
    auto d = p2p::DecodeHeaders(payload);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(hs.size()));
}
BENCHMARK(BM_P2PDecodeHeaders)->Unit(benchmark::kMillisecond);

}  // namespace
