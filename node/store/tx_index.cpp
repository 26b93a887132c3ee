/*
 * Maps a transaction id to the block that holds it and its byte range there, using a log of
 * checksummed records and an in-memory hash table of record numbers. The table is rebuilt from the
 * log at open; a lookup goes from the table to a record, which is read back and compared. A small
 * second file holds the tip hash with the log length it relies on, so the log has to reach the
 * disk first. One lock guards this state: lookups share it, while adding, flushing, compacting and
 * closing take it exclusively.
 */
#include "node/store/tx_index.h"

#include <fcntl.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "internal/base/format.h"

namespace quarlex::store {

namespace {

constexpr size_t kCompactBuffer = 1 << 20;

void AppendRecord(base::Bytes& buf, const types::Hash& txid, const types::Hash& block, uint32_t off,
                  uint32_t len) {
  uint8_t r[TxRecordSize];
  r[0] = TxRecordKind;
  std::memcpy(r + 1, txid.data(), 32);
  std::memcpy(r + 33, block.data(), 32);
  base::StoreLE32(r + 65, off);
  base::StoreLE32(r + 69, len);
  base::StoreLE32(r + 73, static_cast<uint32_t>(crc32(0, r, 73)));
  buf.insert(buf.end(), r, r + TxRecordSize);
}

}  // namespace

// Works backwards from the end of the block, so the size of what precedes the transactions is not
// needed. With total 200 and sizes 60 and 50, the second starts at 150 and the first at 90. total
// must be the block's full serialized size, or every offset is shifted.
std::vector<std::pair<uint32_t, uint32_t>> TxOffsets(const types::Block& block, uint32_t total) {
  std::vector<std::pair<uint32_t, uint32_t>> out(block.Txs.size());
  for (size_t i = block.Txs.size(); i-- > 0;) {
    uint32_t size = static_cast<uint32_t>(block.Txs[i].SerializeSize());
    total -= size;
    out[i] = {total, size};
  }
  return out;
}

namespace {

uint64_t TxHash(const uint8_t* txid) {
  types::Hash h;
  std::memcpy(h.data(), txid, 32);
  return types::SaltedHash{}(h);
}

bool RecordIsGood(const uint8_t* r) {
  return r[0] == TxRecordKind && crc32(0, r, 73) == base::LoadLE32(r + 73);
}

}  // namespace

// A new record for a known txid takes over its slot and size_ stays the same, so the latest record
// wins. same is asked only when all 64 hash bits match, because it may have to read the file.
template <class Same>
void TxIndex::Table::Put(uint64_t hash, uint32_t rec, Same&& same) {
  // Keeps some slots empty, which is what ends a probe. With 1024 slots, 768 entries fit; the next
  // Put doubles the table, even if it only replaces an entry.
  if (!slots_ || (size_ + 1) * 4 > (mask_ + 1) * 3) Grow();
  const auto lo = static_cast<uint32_t>(hash), hi = static_cast<uint32_t>(hash >> 32);
  size_t i = hash & mask_;
  for (; slots_[i].rec != kNoRecord; i = (i + 1) & mask_) {
    if (slots_[i].lo == lo && slots_[i].hi == hi && same(slots_[i].rec)) {
      slots_[i].rec = rec;
      return;
    }
  }
  slots_[i] = Slot{lo, hi, rec};
  ++size_;
}

template <class Match>
uint32_t TxIndex::Table::Find(uint64_t hash, Match&& match) const {
  if (!slots_) return kNoRecord;
  const auto lo = static_cast<uint32_t>(hash), hi = static_cast<uint32_t>(hash >> 32);
  for (size_t i = hash & mask_; slots_[i].rec != kNoRecord; i = (i + 1) & mask_) {
    if (slots_[i].lo == lo && slots_[i].hi == hi && match(slots_[i].rec)) return slots_[i].rec;
  }
  return kNoRecord;
}

void TxIndex::Table::Grow() {
  // At most 3/4 full; a doubling leaves it at least 3/8 full.
  const size_t slots = slots_ ? 2 * (mask_ + 1) : 1024;
  auto next = std::make_unique<Slot[]>(slots);
  // Record number 0 is valid, so zeroed slots would not count as empty.
  for (size_t i = 0; i < slots; ++i) next[i].rec = kNoRecord;
  const size_t mask = slots - 1;
  for (size_t i = 0; slots_ && i <= mask_; ++i) {
    const Slot& s = slots_[i];
    if (s.rec == kNoRecord) continue;
    size_t j = ((uint64_t{s.hi} << 32) | s.lo) & mask;
    while (next[j].rec != kNoRecord) j = (j + 1) & mask;
    next[j] = s;
  }
  slots_ = std::move(next);
  mask_ = mask;
}

bool TxIndex::readRecord(uint32_t rec, uint8_t (&out)[TxRecordSize]) const {
  return f_.ReadAt(out, uint64_t{rec} * TxRecordSize) && RecordIsGood(out);
}

// Keeps the unbroken run of good records from the start of the log. If record 5 of 10 is damaged,
// records 5 to 9 are all cut off, so that later appends follow directly on good ones.
base::Result<std::unique_ptr<TxIndex>> OpenTxIndex(const std::string& dir) {
  std::unique_ptr<TxIndex> x(new TxIndex(JoinPath(dir, "txindex.dat")));
  auto f = File::Open(x->path_, O_RDWR | O_CREAT, 0600);
  if (!f) return base::Fail(f.error());
  x->f_ = std::move(*f);
  auto size = x->f_.Size();
  if (!size) return base::Fail(size.error());
  base::Bytes data(*size);
  if (auto st = x->f_.ReadAt(data, 0); !st) return base::Fail(st.error());
  uint64_t good = 0;
  for (; good + TxRecordSize <= data.size(); good += TxRecordSize) {
    const uint8_t* r = data.data() + good;
    if (!RecordIsGood(r)) break;
    const auto rec = static_cast<uint32_t>(good / TxRecordSize);
    x->t_.Put(TxHash(r + 1), rec, [&](uint32_t other) {
      return std::memcmp(data.data() + uint64_t{other} * TxRecordSize + 1, r + 1, 32) == 0;
    });
    ++x->nrec_;
  }
  if (data.size() > good) {
    if (auto st = x->f_.Truncate(good); !st) return base::Fail(st.error());
  }
  x->end_ = good;
  // The recorded tip holds only while every record written before it is
  // still there.
  if (auto tip = ReadFile(x->tipPath()); tip && tip->size() == TxTipSize) {
    // A missing or damaged tip file is not an error; tip_ just stays empty. A log that has grown
    // since the tip was written is accepted, one shorter than the stored length is not.
    const uint8_t* p = tip->data();
    if (crc32(0, p, 40) == base::LoadLE32(p + 40) && base::LoadLE64(p + 32) <= good) {
      types::Hash h;
      std::memcpy(h.data(), p, 32);
      x->tip_ = h;
    }
  }
  return x;
}

TxIndex::~TxIndex() { (void)Close(); }

void TxIndex::SetNoSync(bool noSync) {
  std::unique_lock lock(mu_);
  noSync_ = noSync;
}

// Only the length of bytes is used, and it must be that of block's serialized form. The table,
// end_ and tip_ change only after the write succeeds, so a failed write leaves lookups as they
// were. Nothing is synced here.
base::Status TxIndex::AddBlock(const types::Block& block, base::ByteView bytes) {
  const types::Hash hash = block.Hash();
  auto offsets = TxOffsets(block, static_cast<uint32_t>(bytes.size()));
  std::vector<types::Hash> txids;
  txids.reserve(block.Txs.size());
  base::Bytes buf;
  buf.reserve(block.Txs.size() * TxRecordSize);
  for (size_t i = 0; i < block.Txs.size(); ++i) {
    txids.push_back(block.Txs[i].TxID());
    AppendRecord(buf, txids.back(), hash, offsets[i].first, offsets[i].second);
  }
  std::unique_lock lock(mu_);
  if ((end_ + buf.size()) / TxRecordSize >= kNoRecord) return base::Fail("txindex: file full");
  // At the known end: a torn earlier attempt is overwritten, never left in
  // front of later records.
  if (auto st = f_.WriteAt(buf, end_); !st) return st;
  const auto first = static_cast<uint32_t>(end_ / TxRecordSize);
  end_ += buf.size();
  for (size_t i = 0; i < txids.size(); ++i) {
    const uint8_t* mine = buf.data() + i * TxRecordSize + 1;
    t_.Put(types::SaltedHash{}(txids[i]), first + static_cast<uint32_t>(i), [&](uint32_t other) {
      // This block's own records are still in buf, so a txid repeated within the block is compared
      // there; older records are read from the file.
      if (other >= first) {
        return std::memcmp(buf.data() + uint64_t{other - first} * TxRecordSize + 1, mine, 32) == 0;
      }
      uint8_t r[TxRecordSize];
      return readRecord(other, r) && std::memcmp(r + 1, mine, 32) == 0;
    });
  }
  nrec_ += txids.size();
  tip_ = hash;
  return base::Ok();
}

std::optional<types::Hash> TxIndex::Tip() const {
  std::shared_lock lock(mu_);
  return tip_;
}

// Changes memory only; the tip file follows at the next successful Flush, Compact or Close.
void TxIndex::SetTip(const types::Hash& block) {
  std::unique_lock lock(mu_);
  tip_ = block;
}

std::string TxIndex::tipPath() const {
  // txindex.dat -> txindex.tip
  return path_.substr(0, path_.size() - 4) + ".tip";
}

// Needs mu_ held and, for a durable tip, the log already synced. Going through a temporary file
// means that the old tip stays in place until the new one is complete, and syncing before the
// rename keeps the final name from pointing at contents that never reached the disk.
base::Status TxIndex::writeTipLocked(bool sync) {
  if (!tip_) return base::Ok();
  uint8_t r[TxTipSize];
  std::memcpy(r, tip_->data(), 32);
  base::StoreLE64(r + 32, end_);
  base::StoreLE32(r + 40, static_cast<uint32_t>(crc32(0, r, 40)));
  const std::string path = tipPath();
  const std::string tmpPath = path + ".tmp";
  auto tmp = File::Open(tmpPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!tmp) return base::Fail(tmp.error());
  if (auto st = tmp->WriteAt({r, TxTipSize}, 0); !st) return st;
  if (sync) {
    if (auto st = tmp->Sync(); !st) return st;
  }
  if (auto st = tmp->Close(); !st) return st;
  if (sync) return RenameDurable(tmpPath, path);
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
    return base::Fail(base::Sprintf("rename %s %s: %s", tmpPath, path, std::strerror(errno)));
  }
  return base::Ok();
}

std::optional<TxLocation> TxIndex::Get(const types::Hash& txid) const {
  std::shared_lock lock(mu_);
  uint8_t r[TxRecordSize];
  // The matcher fills r and Find stops at the first match, so after a hit r holds the record that
  // was found.
  const uint32_t rec = t_.Find(types::SaltedHash{}(txid), [&](uint32_t rec) {
    return readRecord(rec, r) && std::memcmp(r + 1, txid.data(), 32) == 0;
  });
  if (rec == kNoRecord) return std::nullopt;
  TxLocation loc;
  std::memcpy(loc.Block.data(), r + 33, 32);
  loc.Off = base::LoadLE32(r + 65);
  loc.Len = base::LoadLE32(r + 69);
  return loc;
}

size_t TxIndex::Len() const {
  std::shared_lock lock(mu_);
  return t_.Size();
}

base::Status TxIndex::Flush() {
  std::unique_lock lock(mu_);
  if (!noSync_) {
    if (auto st = f_.Sync(); !st) return st;
  }
  return writeTipLocked(!noSync_);
}

// Looks only at replaced records: 5000 records with 2499 distinct txids qualify, with 2500 they do
// not.
bool TxIndex::NeedsCompaction() const {
  std::shared_lock lock(mu_);
  return nrec_ > 4096 && 2 * t_.Size() < nrec_;
}

// Copies the records that are both live and wanted by keep to a new file, then puts it in place of
// the log. keep runs under the exclusive lock, so it must not call back into this index.
base::Status TxIndex::Compact(const std::function<bool(const types::Hash&)>& keep) {
  std::unique_lock lock(mu_);
  const std::string tmpPath = path_ + ".tmp";
  auto tmp = File::Open(tmpPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!tmp) return base::Fail(tmp.error());
  // The live records, found from the table, then read from the file in
  // order, a megabyte at a time.
  std::vector<bool> live(end_ / TxRecordSize);
  t_.ForEach([&](uint32_t rec) { live[rec] = true; });
  Table next;
  // Rounded down to whole records, so that none straddles two reads.
  base::Bytes in(kCompactBuffer / TxRecordSize * TxRecordSize);
  base::Bytes buf;
  buf.reserve(kCompactBuffer + TxRecordSize);
  uint64_t written = 0;
  uint32_t kept = 0;
  // The predicate is asked once per block, not once per transaction.
  std::unordered_map<types::Hash, bool, types::SaltedHash> blocks;
  for (uint64_t off = 0; off < end_; off += in.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(in.size(), end_ - off));
    if (auto st = f_.ReadAt(std::span(in).first(n), off); !st) return st;
    for (size_t k = 0; k < n; k += TxRecordSize) {
      const uint64_t rec = (off + k) / TxRecordSize;
      if (!live[rec]) continue;
      const uint8_t* r = in.data() + k;
      if (!RecordIsGood(r)) return base::Fail("txindex: record changed on disk");
      types::Hash block;
      std::memcpy(block.data(), r + 33, 32);
      auto [it, first] = blocks.try_emplace(block, false);
      if (first) it->second = keep(block);
      if (!it->second) continue;
      // Each txid has one live record: nothing to compare against.
      next.Put(TxHash(r + 1), kept++, [](uint32_t) { return false; });
      // Records are appended in the order in which kept numbers them, so the numbers in the new
      // table match the positions in the new file.
      buf.insert(buf.end(), r, r + TxRecordSize);
      if (buf.size() >= kCompactBuffer) {
        if (auto st = tmp->WriteAt(buf, written); !st) return st;
        written += buf.size();
        buf.clear();
      }
    }
  }
  if (auto st = tmp->WriteAt(buf, written); !st) return st;
  written += buf.size();
  if (auto st = tmp->Sync(); !st) return st;
  if (auto st = tmp->Close(); !st) return st;
  if (auto st = f_.Close(); !st) return st;
  // After a crash between this rename and the new tip, the old tip file may state more bytes than
  // the log holds; the next open then ignores it.
  if (auto st = RenameDurable(tmpPath, path_); !st) return st;
  auto f = File::Open(path_, O_RDWR | O_CREAT, 0600);
  if (!f) return base::Fail(f.error());
  f_ = std::move(*f);
  end_ = written;
  nrec_ = next.Size();
  t_ = std::move(next);
  // The recorded length must follow the shorter file.
  return writeTipLocked(true);
}

// Syncs whatever noSync_ says. If the log's sync fails, the tip is not written, since it would
// vouch for records that may not be on disk; the file is closed either way. A call on a closed
// index succeeds at once.
base::Status TxIndex::Close() {
  std::unique_lock lock(mu_);
  if (!f_.IsOpen()) return base::Ok();
  std::vector<base::Error> errs;
  if (auto st = f_.Sync(); !st) {
    errs.push_back(st.error());
  } else if (auto t = writeTipLocked(true); !t) {
    errs.push_back(t.error());
  }
  if (auto st = f_.Close(); !st) errs.push_back(st.error());
  return JoinErrors(errs);
}

}  // namespace quarlex::store
