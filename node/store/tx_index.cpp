#include "node/store/tx_index.h"

#include <fcntl.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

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

std::vector<std::pair<uint32_t, uint32_t>> TxOffsets(const types::Block& block, uint32_t total) {
  std::vector<std::pair<uint32_t, uint32_t>> out(block.Txs.size());
  for (size_t i = block.Txs.size(); i-- > 0;) {
    uint32_t size = static_cast<uint32_t>(block.Txs[i].SerializeSize());
    total -= size;
    out[i] = {total, size};
  }
  return out;
}

uint32_t TxIndex::Table::bid(const types::Hash& block) {
  auto [it, inserted] = blockID.try_emplace(block, static_cast<uint32_t>(blocks.size()));
  if (inserted) blocks.push_back(block);
  return it->second;
}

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
    if (r[0] != TxRecordKind || crc32(0, r, 73) != base::LoadLE32(r + 73)) break;
    types::Hash txid, block;
    std::memcpy(txid.data(), r + 1, 32);
    std::memcpy(block.data(), r + 33, 32);
    uint32_t blk = x->t_.bid(block);
    x->t_.m[txid] = TxIndex::TxLoc{blk, base::LoadLE32(r + 65), base::LoadLE32(r + 69)};
    ++x->nrec_;
  }
  if (data.size() > good) {
    if (auto st = x->f_.Truncate(good); !st) return base::Fail(st.error());
  }
  x->end_ = good;
  // The recorded tip holds only while every record written before it is
  // still there.
  if (auto tip = ReadFile(x->tipPath()); tip && tip->size() == TxTipSize) {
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
  // At the known end: a torn earlier attempt is overwritten, never left in
  // front of later records.
  if (auto st = f_.WriteAt(buf, end_); !st) return st;
  end_ += buf.size();
  uint32_t blk = t_.bid(hash);
  for (size_t i = 0; i < txids.size(); ++i) {
    t_.m[txids[i]] = TxLoc{blk, offsets[i].first, offsets[i].second};
  }
  nrec_ += txids.size();
  tip_ = hash;
  return base::Ok();
}

std::optional<types::Hash> TxIndex::Tip() const {
  std::shared_lock lock(mu_);
  return tip_;
}

void TxIndex::SetTip(const types::Hash& block) {
  std::unique_lock lock(mu_);
  tip_ = block;
}

std::string TxIndex::tipPath() const {
  // txindex.dat -> txindex.tip
  return path_.substr(0, path_.size() - 4) + ".tip";
}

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
  auto it = t_.m.find(txid);
  if (it == t_.m.end()) return std::nullopt;
  return TxLocation{t_.blocks[it->second.blk], it->second.off, it->second.len};
}

size_t TxIndex::Len() const {
  std::shared_lock lock(mu_);
  return t_.m.size();
}

base::Status TxIndex::Flush() {
  std::unique_lock lock(mu_);
  if (!noSync_) {
    if (auto st = f_.Sync(); !st) return st;
  }
  return writeTipLocked(!noSync_);
}

bool TxIndex::NeedsCompaction() const {
  std::shared_lock lock(mu_);
  return nrec_ > 4096 && 2 * t_.m.size() < nrec_;
}

base::Status TxIndex::Compact(const std::function<bool(const types::Hash&)>& keep) {
  std::unique_lock lock(mu_);
  const std::string tmpPath = path_ + ".tmp";
  auto tmp = File::Open(tmpPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!tmp) return base::Fail(tmp.error());
  Table next;
  base::Bytes buf;
  buf.reserve(kCompactBuffer + TxRecordSize);
  uint64_t written = 0;
  // The predicate is asked once per block, not once per transaction.
  std::vector<int8_t> kept(t_.blocks.size(), -1);
  for (const auto& [txid, loc] : t_.m) {
    const types::Hash& block = t_.blocks[loc.blk];
    if (kept[loc.blk] < 0) kept[loc.blk] = keep(block) ? 1 : 0;
    if (kept[loc.blk] == 0) continue;
    next.m[txid] = TxLoc{next.bid(block), loc.off, loc.len};
    AppendRecord(buf, txid, block, loc.off, loc.len);
    if (buf.size() >= kCompactBuffer) {
      if (auto st = tmp->WriteAt(buf, written); !st) return st;
      written += buf.size();
      buf.clear();
    }
  }
  if (auto st = tmp->WriteAt(buf, written); !st) return st;
  written += buf.size();
  if (auto st = tmp->Sync(); !st) return st;
  if (auto st = tmp->Close(); !st) return st;
  if (auto st = f_.Close(); !st) return st;
  if (auto st = RenameDurable(tmpPath, path_); !st) return st;
  auto f = File::Open(path_, O_RDWR | O_CREAT, 0600);
  if (!f) return base::Fail(f.error());
  f_ = std::move(*f);
  end_ = written;
  nrec_ = next.m.size();
  t_ = std::move(next);
  // The recorded length must follow the shorter file.
  return writeTipLocked(true);
}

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
