/*
 * Measures writing 256 KiB blocks to the block store, flushed or not, and reading them back as raw
 * bytes from one or several threads. Both sides use synthetic blocks whose single output script
 * carries nearly all the size. Each run works in its own temporary directory, and the store is
 * closed before that directory is removed.
 */
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/types/block.h"
#include "node/store/block_store.h"

namespace {

using quarlex::store::BlockStore;
using quarlex::store::Options;
using quarlex::types::Block;

// mkdtemp overwrites the X characters in place, so it needs a writable buffer. The caller must
// remove the directory.
std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qlbench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// A block of about `size` bytes, distinct per tag.
Block SizedBlock(size_t size, uint32_t tag) {
  Block b;
  // The tag goes into the nonce and the input's sequence, so both block hash and transaction id
  // differ between blocks.
  b.Header.Nonce = tag;
  quarlex::types::Tx tx;
  tx.Inputs = {quarlex::types::TxIn{{quarlex::types::Hash{}, 0xFFFFFFFF}, {}, tag}};
  tx.Outputs = {quarlex::types::TxOut{1, quarlex::base::Bytes(size, 0x51)}};
  b.Txs = {tx};
  return b;
}

// Stores 256 KiB blocks; arg 0 flushes every write, arg 1 runs with NoSync.
void BM_StorePutBlock(benchmark::State& state) {
  const std::string dir = MakeTempDir();
  {
    auto s = quarlex::store::OpenBlockStoreOpts(dir, Options{0, state.range(0) == 1}).value();
    const size_t size = 256 * 1024;
    uint32_t tag = 0;
    for (auto _ : state) {
      // Building the block is left out of the timing, so only the metadata setup and the put are
      // measured.
      state.PauseTiming();
      Block b = SizedBlock(size, tag++);
      state.ResumeTiming();
      quarlex::store::BlockMeta tmpl;
      // tag has already been incremented, so the block with nonce 0 is stored at height 1.
      tmpl.Height = tag;
      if (!s->PutBlock(b, tmpl)) state.SkipWithError("put failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StorePutBlock)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

struct ReadFixture {
  std::string dir = MakeTempDir();
  std::unique_ptr<BlockStore> s;
  std::vector<quarlex::types::Hash> hashes;
  static constexpr size_t kSize = 256 * 1024;
  ReadFixture() {
    s = quarlex::store::OpenBlockStoreOpts(dir, Options{0, true}).value();
    // 64 blocks of 256 KiB make about 16 MiB of data, written without syncing since only reads are
    // timed.
    for (uint32_t i = 0; i < 64; ++i) {
      Block b = SizedBlock(kSize, i);
      quarlex::store::BlockMeta tmpl;
      tmpl.Height = i;
      (void)s->PutBlock(b, tmpl);
      hashes.push_back(b.Hash());
    }
  }
  ~ReadFixture() {
    // The store must let go of its files before they are deleted.
    s.reset();
    std::filesystem::remove_all(dir);
  }
};

// GetBlockBytes of 256 KiB blocks (page-cached), from 1 and 8 threads.
void BM_StoreGetBlockBytes(benchmark::State& state) {
  // Thread 0 sets up before the loop's start barrier and tears down after
  // its end barrier.
  static std::unique_ptr<ReadFixture> f;
  if (state.thread_index() == 0) f = std::make_unique<ReadFixture>();
  // Each thread starts at its own index and wraps at 64, so thread 3 reads blocks 3, 4, up to 63,
  // then 0.
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    auto bytes = f->s->GetBlockBytes(f->hashes[i++ % f->hashes.size()]);
    if (!bytes) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ReadFixture::kSize));
  if (state.thread_index() == 0) f.reset();
}
BENCHMARK(BM_StoreGetBlockBytes)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
