// The snapshot file utxo.snap: magic "QUTXOSN1", tip, height, entry count,
// the entries, and the SHA-256 of everything before it.
#include <fcntl.h>

#include <cstring>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "node/store/file.h"
#include "node/store/utxo.h"

namespace quarlex::store {

namespace {

constexpr char kMagic[] = "QUTXOSN1";
constexpr size_t kMagicLen = 8;
// Magic 8, tip 32, height 8, count 8 and digest 32 add up to 88 bytes, the size of a snapshot with
// no entries.
constexpr size_t kMinSnapshot = 88;
constexpr size_t kBuffer = 1 << 20;

// Buffers output and passes every flushed byte to both the file and the hash.
class HashingSink {
 public:
  // The extra 4096 bytes give room to the entry that crosses kBuffer, because a flush is
  // considered only after a whole entry is written.
  explicit HashingSink(File& f) : f_(f), w_(kBuffer + 4096) {}
  base::Writer& W() { return w_; }
  base::Status MaybeFlush() { return w_.Size() >= kBuffer ? Flush() : base::Ok(); }
  base::Status Flush() {
    const base::Bytes& data = w_.Data();
    hash_.Write(data);
    if (auto st = f_.WriteAt(data, off_); !st) return st;
    off_ += data.size();
    // Replaces the writer in place, so references from W() stay usable. off_ has to advance first,
    // while data still describes the flushed bytes.
    w_ = base::Writer(kBuffer + 4096);
    return base::Ok();
  }
  uint64_t Offset() const { return off_; }
  base::Digest32 Digest() { return hash_.Finish(); }

 private:
  File& f_;
  base::Writer w_;
  base::Sha256Ctx hash_;
  uint64_t off_ = 0;
};

}  // namespace

base::Status UtxoSet::SaveSnapshot(const std::string& dir) const {
  // Held until the rename is done, so tip, height, count and entries belong to one state.
  std::shared_lock lock(mu_);
  const std::string path = JoinPath(dir, "utxo.snap");
  const std::string tmpPath = path + ".tmp";
  auto f = File::Open(tmpPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!f) return base::Fail(f.error());
  HashingSink sink(*f);
  base::Writer& w = sink.W();
  w.WriteBytes({reinterpret_cast<const uint8_t*>(kMagic), kMagicLen});
  w.WriteBytes(tip_);
  w.WriteI64(height_);
  w.WriteU64(m_.Size());
  base::Status st = base::Ok();
  m_.ForEach([&](const Coin& c) {
    // The callback has no result that could end the walk, so after a failed flush the remaining
    // coins are skipped and st keeps the first error.
    if (!st) return;
    WriteOutPoint(sink.W(), c.Prev());
    WriteEntry(sink.W(), c);
    st = sink.MaybeFlush();
  });
  if (!st) return st;
  if (auto st = sink.Flush(); !st) return st;
  // The last flush must come first, or the buffered tail would be missing from the hash. The
  // digest then goes straight to the file, since it doesn't cover itself.
  const base::Digest32 digest = sink.Digest();
  if (auto st = f->WriteAt(digest, sink.Offset()); !st) return st;
  // Synced before the rename, so the final name doesn't come to stand for contents still waiting
  // to be written.
  if (auto st = f->Sync(); !st) return st;
  if (auto st = f->Close(); !st) return st;
  return RenameDurable(tmpPath, path);
}

base::Status UtxoSet::LoadSnapshot(const std::string& dir) {
  auto data = ReadFile(JoinPath(dir, "utxo.snap"));
  if (!data) return base::Fail(data.error());
  if (data->size() < kMinSnapshot) return base::Fail("utxo snapshot: short");
  const size_t bodyEnd = data->size() - 32;
  const base::Digest32 digest = base::Sha256(std::span(*data).first(bodyEnd));
  if (std::memcmp(digest.data(), data->data() + bodyEnd, 32) != 0) {
    return base::Fail("utxo snapshot: checksum mismatch");
  }
  // Reached only with a matching digest: a damaged magic byte is reported as a checksum mismatch,
  // an intact file of another kind as bad magic.
  if (std::memcmp(data->data(), kMagic, kMagicLen) != 0) {
    return base::Fail("utxo snapshot: bad magic");
  }
  base::Reader r{std::span(*data).subspan(kMagicLen, bodyEnd - kMagicLen)};
  types::Hash tip;
  (void)r.ReadInto(tip);  // the 88-byte minimum guarantees these three fields
  const int64_t height = r.ReadI64().value();
  const uint64_t count = r.ReadU64().value();

  // Filled locally, so a failure while reading entries leaves the set as it was.
  CoinTable m;
  // Sized by the entries the body can hold, whatever the count claims.
  m.Reserve(std::min<uint64_t>(count, r.Remaining() / MinEncodedUtxo));
  for (uint64_t i = 0; i < count; ++i) {
    auto o = ReadOutPoint(r);
    if (!o) return base::Fail(base::Errorf("utxo snapshot: %w", o.error()));
    auto e = ReadEntry(r);
    if (!e) return base::Fail(base::Errorf("utxo snapshot: %w", e.error()));
    m.InsertOrAssign(*o, e->Value, e->Script, e->Height, e->Coinbase);
  }
  if (!r.Empty()) return base::Fail("utxo snapshot: trailing data");

  std::unique_lock lock(mu_);
  m_.swap(m);
  tip_ = tip;
  height_ = height;
  lock.unlock();
  return base::Ok();  // the old table is freed here, outside the lock
}

}  // namespace quarlex::store
