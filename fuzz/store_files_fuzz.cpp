// The block store's metadata log "blockindex.dat" with its first data file,
// and the transaction index file "txindex.dat". Input: a mode byte, then for
// the block store a 16-bit little-endian log length, the log and the data
// file; for the transaction index the file. Mode bit 1 chooses the
// transaction index; bit 2 makes every whole record's checksum right, so
// that the fuzzer reaches past it. The store (or index) is opened, read and
// closed, and opened again: no record is lost, and after the first opening's
// repairs nothing changes.
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_util.h"
#include "internal/base/bytes.h"
#include "node/store/block_store.h"
#include "node/store/tx_index.h"

namespace {

using quarlex::fuzztest::Check;
using namespace quarlex;
namespace fs = std::filesystem;

const std::string& Dir() {
  static const std::string dir = [] {
    std::string tmpl = quarlex::fuzztest::ScratchDir("storefiles");
    return tmpl;
  }();
  return dir;
}

void Write(const std::string& path, base::ByteView b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  Check(f != nullptr, "write input");
  if (!b.empty()) Check(std::fwrite(b.data(), 1, b.size(), f) == b.size(), "write input");
  std::fclose(f);
}

// Sets the trailing CRC-32 of every whole record of `size` bytes, computed
// over the bytes before it.
void FixChecksums(base::Bytes& b, size_t size) {
  for (size_t off = 0; off + size <= b.size(); off += size) {
    base::StoreLE32(b.data() + off + size - 4, static_cast<uint32_t>(::crc32(0, b.data() + off, size - 4)));
  }
}

void Store(base::ByteView in, bool fix) {
  if (in.size() < 2) return;
  const size_t logLen = std::min<size_t>(base::LoadLE16(in.data()), in.size() - 2);
  base::Bytes log(in.begin() + 2, in.begin() + 2 + static_cast<std::ptrdiff_t>(logLen));
  if (fix) FixChecksums(log, store::MetaRecordSize);
  fs::create_directories(Dir() + "/blocks");
  Write(Dir() + "/blockindex.dat", log);
  Write(Dir() + "/blocks/blk00000.dat", in.subspan(2 + logLen));
  store::Options opt;
  opt.NoSync = true;
  // The first opening repairs what it finds; a record it keeps is never lost
  // by the next one, and from the second opening on nothing changes.
  std::vector<store::BlockMeta> first, second;
  for (auto* out : {&first, &second}) {
    auto s = store::OpenBlockStoreOpts(Dir(), opt);
    if (!s) {
      Check(out == &first, "reopen");
      return;
    }
    *out = (*s)->Index();
    for (const auto& m : *out) {
      if (!m.Has(store::StatusData) || m.Has(store::StatusPruned)) continue;
      if (auto b = (*s)->GetBlock(m.Hash)) Check(b->Hash() == m.Hash, "block under another hash");
      (void)(*s)->GetUndo(m.Hash);
    }
    (void)(*s)->DiskUsage();
    Check((*s)->Close().has_value(), "close");
  }
  for (const auto& m : first) {
    bool kept = false;
    for (const auto& n : second) {
      kept = kept || (n.Hash == m.Hash && (!m.Has(store::StatusData) || n.Has(store::StatusData)));
    }
    Check(kept, "record lost on reopening");
  }
  auto again = store::OpenBlockStoreOpts(Dir(), opt);
  Check(again.has_value(), "reopen");
  Check((*again)->Index() == second, "reopened store differs");
  Check((*again)->Close().has_value(), "close");
}

void TxIndexFile(base::ByteView in, bool fix) {
  base::Bytes file(in.begin(), in.end());
  if (fix) FixChecksums(file, store::TxRecordSize);
  Write(Dir() + "/txindex.dat", file);
  size_t n = 0;
  {
    auto x = store::OpenTxIndex(Dir());
    if (!x) return;
    n = (*x)->Len();
    Check(n <= file.size() / store::TxRecordSize, "more entries than records");
    (void)(*x)->Tip();
    (void)(*x)->NeedsCompaction();
    Check((*x)->Close().has_value(), "close");
  }
  auto again = store::OpenTxIndex(Dir());
  Check(again.has_value() && (*again)->Len() == n, "reopened index differs");
  Check((*again)->Close().has_value(), "close");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fs::remove_all(Dir());
  fs::create_directories(Dir());
  const base::ByteView rest(data + 1, size - 1);
  const bool fix = (data[0] & 2) != 0;
  if (data[0] & 1) {
    TxIndexFile(rest, fix);
  } else {
    Store(rest, fix);
  }
  return 0;
}
