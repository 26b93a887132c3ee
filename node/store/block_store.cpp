#include "node/store/block_store.h"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "internal/base/format.h"
#include "node/store/block_store_table.h"

namespace quarlex::store {

namespace {

uint32_t Crc32(base::ByteView data) {
  return static_cast<uint32_t>(crc32_z(0, data.data(), data.size()));
}

void PutPos(uint8_t* p, const Pos& pos) {
  base::StoreLE32(p, pos.File);
  base::StoreLE32(p + 4, pos.Off);
  base::StoreLE32(p + 8, pos.Len);
  base::StoreLE32(p + 12, pos.CRC);
}

Pos GetPos(const uint8_t* p) {
  return Pos{base::LoadLE32(p), base::LoadLE32(p + 4), base::LoadLE32(p + 8),
             base::LoadLE32(p + 12)};
}

uint64_t RecordEnd(const Pos& p) {
  return static_cast<uint64_t>(p.Off) + p.Len + PayloadHeaderSize;
}

bool MetaLess(const BlockMeta& a, const BlockMeta& b) {
  if (a.Height != b.Height) return a.Height < b.Height;
  return a.Hash < b.Hash;
}

}  // namespace

std::array<uint8_t, MetaRecordSize> EncodeMeta(const BlockMeta& m) {
  std::array<uint8_t, MetaRecordSize> r{};
  uint8_t* p = r.data();
  p[0] = MetaRecordKind;
  std::memcpy(p + 1, m.Hash.data(), 32);
  auto header = m.Header.Bytes();
  std::memcpy(p + 33, header.data(), header.size());
  base::StoreLE64(p + 113, static_cast<uint64_t>(m.Height));
  p[121] = m.Status;
  PutPos(p + 122, m.Data);
  PutPos(p + 138, m.Undo);
  std::memcpy(p + 154, m.ParentTag.data(), 8);
  std::memcpy(p + 162, m.ParentHash.data(), 32);
  std::memcpy(p + 194, m.ParentPrev.data(), 32);
  base::StoreLE64(p + 226, static_cast<uint64_t>(m.ParentHeight));
  base::StoreLE32(p + 234, Crc32(std::span(r).first(234)));
  return r;
}

std::optional<BlockMeta> DecodeMeta(base::ByteView rec) {
  if (rec.size() != MetaRecordSize || rec[0] != MetaRecordKind) return std::nullopt;
  const uint8_t* p = rec.data();
  if (Crc32(rec.first(234)) != base::LoadLE32(p + 234)) return std::nullopt;
  BlockMeta m;
  std::memcpy(m.Hash.data(), p + 1, 32);
  m.Header = *types::HeaderFromBytes(rec.subspan(33, types::HeaderSize));
  m.Height = static_cast<int64_t>(base::LoadLE64(p + 113));
  m.Status = p[121];
  m.Data = GetPos(p + 122);
  m.Undo = GetPos(p + 138);
  std::memcpy(m.ParentTag.data(), p + 154, 8);
  std::memcpy(m.ParentHash.data(), p + 162, 32);
  std::memcpy(m.ParentPrev.data(), p + 194, 32);
  m.ParentHeight = static_cast<int64_t>(base::LoadLE64(p + 226));
  return m;
}

std::optional<uint32_t> ParseFileNumber(const std::string& name, const char* prefix) {
  const size_t plen = std::strlen(prefix);
  constexpr std::string_view suffix = ".dat";
  if (name.size() < plen + 5 + suffix.size() || name.compare(0, plen, prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  std::string_view digits(name.data() + plen, name.size() - plen - suffix.size());
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > 0xFFFFFFFF) return std::nullopt;
  }
  // Only the canonical spelling names the file of a number: "blk0000001.dat"
  // is not blk00001.dat.
  if (base::Sprintf("%s%05d.dat", prefix, n) != name) return std::nullopt;
  return static_cast<uint32_t>(n);
}

BlockStore::BlockStore(std::string dir, Options opt)
    : dir_(std::move(dir)),
      bdir_(JoinPath(dir_, "blocks")),
      opt_(opt),
      meta_(std::make_unique<MetaTable>()) {
  if (opt_.MaxFileSize <= 0) opt_.MaxFileSize = DefaultMaxFileSize;
  if (static_cast<uint64_t>(opt_.MaxFileSize) > MaxFileOffset) {
    opt_.MaxFileSize = static_cast<int64_t>(MaxFileOffset);
  }
}

BlockStore::~BlockStore() {
  std::lock_guard lock(mu_);
  if (!closed_) (void)flushLocked();
  (void)closeLocked();
}

base::Result<std::unique_ptr<BlockStore>> OpenBlockStoreOpts(const std::string& dir, Options opt) {
  if (Exists(JoinPath(dir, "blocks.dat"))) {
    return base::Fail(
        base::Errorf("%w in %s: run with a fresh data directory (pre-launch format change)",
                     ErrLegacyFormat, dir));
  }
  std::unique_ptr<BlockStore> s(new BlockStore(dir, opt));
  if (auto st = MkdirAll(s->bdir_, 0700); !st) return base::Fail(st.error());
  auto idx = File::Open(JoinPath(dir, "blockindex.dat"), O_RDWR | O_CREAT, 0600);
  if (!idx) return base::Fail(idx.error());
  s->idx_ = std::move(*idx);
  std::lock_guard lock(s->mu_);
  if (auto st = s->recover(); !st) {
    (void)s->closeLocked();
    return base::Fail(st.error());
  }
  return s;
}

base::Status BlockStore::recover() {
  // The sizes of the data and undo files before anything is read, so that a
  // record is only trusted when its bytes are there. A listing or status
  // error fails the open: guessing sizes could truncate good data.
  auto listing = ListDir(bdir_);
  if (!listing) return base::Fail(listing.error());
  std::unordered_map<std::string, uint64_t> sizes;
  for (const DirEntry& e : *listing) sizes[e.Name] = e.Size;
  auto covered = [&](Kind kind, const Pos& p) {
    auto it = sizes.find(baseName(kind, p.File));
    return it != sizes.end() && it->second >= RecordEnd(p);
  };

  auto size = idx_.Size();
  if (!size) return base::Fail(size.error());
  base::Bytes log(*size);
  if (auto st = idx_.ReadAt(log, 0); !st) return base::Fail(st.error());

  // Every whole piece is checked on its own: a bad record in the middle is
  // skipped, and only what follows the last good record is a torn tail.
  // Ranges of every good record, superseded ones included, are kept so that
  // no file is cut below bytes a record still describes.
  std::map<uint32_t, uint64_t> keepBlk, keepRev;
  uint64_t goodEnd = 0;
  size_t badPieces = 0, badBeforeEnd = 0;
  for (size_t off = 0; off + MetaRecordSize <= log.size(); off += MetaRecordSize) {
    auto m = DecodeMeta(std::span(log).subspan(off, MetaRecordSize));
    if (!m) {
      ++badPieces;
      continue;
    }
    badBeforeEnd = badPieces;
    goodEnd = off + MetaRecordSize;
    ++nrec_;
    if (!m->Has(StatusPruned)) {
      if (m->Has(StatusData) && covered(Kind::Blk, m->Data)) {
        keepBlk[m->Data.File] = std::max(keepBlk[m->Data.File], RecordEnd(m->Data));
      }
      if (m->Has(StatusUndo) && covered(Kind::Rev, m->Undo)) {
        keepRev[m->Undo.File] = std::max(keepRev[m->Undo.File], RecordEnd(m->Undo));
      }
    }
    meta_->Put(*m);
  }
  if (log.size() > goodEnd) {
    if (auto st = idx_.Truncate(goodEnd); !st) return st;
  }

  bool repaired = badBeforeEnd > 0;
  {
    // Collected first, applied after the walk: the table must not change
    // under it.
    std::vector<BlockMeta> changed;
    std::vector<types::Hash> dropped;
    meta_->ForEach([&](const BlockMeta& old) {
      if (old.Has(StatusPruned)) return;
      BlockMeta m = old;
      if (m.Has(StatusUndo) && !covered(Kind::Rev, m.Undo)) {
        m.Status &= ~StatusUndo;
        m.Undo = Pos{};
      }
      if (m.Has(StatusData) && !covered(Kind::Blk, m.Data)) {
        if (!m.Has(StatusInvalid)) {
          dropped.push_back(m.Hash);
          return;
        }
        m.Status &= ~StatusData;
      }
      if (!(m == old)) changed.push_back(m);
    });
    if (!changed.empty() || !dropped.empty()) repaired = true;
    for (const BlockMeta& m : changed) meta_->Put(m);
    for (const types::Hash& h : dropped) meta_->Erase(h);
  }

  meta_->ForEach([&](const BlockMeta& m) {
    if (m.Has(StatusPruned)) {
      pruned_ = std::max(pruned_, m.Height);
      return;
    }
    if (m.Has(StatusData)) {
      FileRec& f = fi(m.Data.File);
      f.blkEnd = std::max(f.blkEnd, RecordEnd(m.Data));
      f.maxHeight = std::max(f.maxHeight, m.Height);
    }
    if (m.Has(StatusUndo)) {
      FileRec& f = fi(m.Undo.File);
      f.revEnd = std::max(f.revEnd, RecordEnd(m.Undo));
    }
  });
  for (const auto& [num, end] : keepBlk) fi(num).blkEnd = std::max(fi(num).blkEnd, end);
  for (const auto& [num, end] : keepRev) fi(num).revEnd = std::max(fi(num).revEnd, end);

  // The log explains the data files unless it lost records: a damaged record
  // before its end, or a stored block whose parent has no record (every
  // stored block but the first builds on a block stored before it). Then
  // every data file is read and the lost records are rebuilt from the
  // payloads; otherwise only bytes past the last logged record are read.
  bool full = badBeforeEnd > 0;
  const types::Hash zero{};
  meta_->ForEach([&](const BlockMeta& m) {
    if (full) return;
    if (m.Has(StatusData) && m.Header.PrevBlock != zero && !meta_->Contains(m.Header.PrevBlock)) {
      full = true;
    }
  });
  report_.FullScan = full;

  // Data and undo files are cut only past the last whole record they hold
  // themselves: bytes a record of the log names, or a framed block that
  // decodes, are never removed.
  std::vector<foundBlock> found;
  for (const DirEntry& e : *listing) {
    if (auto num = ParseFileNumber(e.Name, "blk")) {
      FileRec& f = fi(*num);
      if (!full && e.Size <= f.blkEnd) continue;
      auto end = scanData(*num, full ? 0 : f.blkEnd, e.Size, found);
      if (!end) return base::Fail(end.error());
      f.blkEnd = std::max(f.blkEnd, *end);
      ++report_.FilesScanned;
    } else if (auto rnum = ParseFileNumber(e.Name, "rev")) {
      FileRec& f = fi(*rnum);
      if (e.Size <= f.revEnd) continue;
      auto end = scanUndo(*rnum, f.revEnd, e.Size);
      if (!end) return base::Fail(end.error());
      f.revEnd = std::max(f.revEnd, *end);
    }
  }
  report_.BlocksFound = static_cast<int>(found.size());
  // A log without a single record beside data files is rebuilt whole too.
  if (nrec_ == 0 && report_.FilesScanned > 0) report_.FullScan = true;

  // A found block the log does not hold with readable data gets its record
  // back. The height follows from the parent's record; a block whose parent
  // is nowhere keeps its bytes but no record.
  std::unordered_map<types::Hash, foundBlock, types::SaltedHash> lost;
  std::vector<BlockMeta> recovered;
  for (const foundBlock& b : found) {
    if (auto known = meta_->Get(b.hash)) {
      const BlockMeta& m = *known;
      if (m.Has(StatusData) && !m.Has(StatusPruned)) continue;
      // The very bytes that were judged unreadable before.
      if (!m.Has(StatusData) && m.Data.File == b.pos.File && m.Data.Off == b.pos.Off &&
          m.Data.CRC != b.pos.CRC) {
        continue;
      }
    }
    lost[b.hash] = b;
  }
  // Heights by walking each block's parents through the lost blocks to a
  // block whose height is known; every walk is remembered.
  std::unordered_map<types::Hash, std::optional<int64_t>, types::SaltedHash> heights;
  auto heightOf = [&](const types::Hash& start) -> std::optional<int64_t> {
    std::vector<types::Hash> path;
    std::optional<int64_t> below;  // the height of the block under path.back()
    for (types::Hash h = start;;) {
      if (auto done = heights.find(h); done != heights.end()) {
        if (done->second) below = *done->second;
        if (path.empty()) return done->second;
        break;
      }
      auto known = meta_->Get(h);
      auto l = lost.find(h);
      if (l == lost.end()) {
        if (known) below = known->Height;
        break;
      }
      path.push_back(h);
      if (known) {  // a record without usable data: its height stands
        below = known->Height - 1;
        break;
      }
      if (l->second.header.PrevBlock == zero) {
        below = -1;
        break;
      }
      h = l->second.header.PrevBlock;
      if (path.size() > lost.size()) break;  // a loop of hashes cannot happen; stay safe
    }
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      if (below) below = *below + 1;
      heights[*it] = below;
    }
    return heights[start];
  };
  for (const auto& [hash, b] : lost) {
    std::optional<int64_t> height = heightOf(hash);
    if (!height) continue;
    BlockMeta m;
    if (auto known = meta_->Get(hash)) m = *known;
    m.Hash = hash;
    m.Header = b.header;
    m.Height = *height;
    m.Data = b.pos;
    m.Undo = Pos{};
    m.Status = static_cast<uint8_t>(StatusData | (m.Status & StatusInvalid));
    FileRec& f = fi(b.pos.File);
    f.maxHeight = std::max(f.maxHeight, m.Height);
    ++report_.Recovered;
    repaired = true;
    recovered.push_back(std::move(m));
  }
  // Entered only now: the walks above read meta_ as the log left it.
  for (const BlockMeta& m : recovered) meta_->Put(m);
  pruned_ = -1;
  meta_->ForEach([&](const BlockMeta& m) {
    if (m.Has(StatusPruned)) pruned_ = std::max(pruned_, m.Height);
  });

  // Cut what follows the last whole record and empty the files that hold
  // none.
  auto again = ListDir(bdir_);
  if (!again) return base::Fail(again.error());
  for (const DirEntry& e : *again) {
    Kind kind = Kind::Blk;
    auto num = ParseFileNumber(e.Name, "blk");
    if (!num) {
      num = ParseFileNumber(e.Name, "rev");
      kind = Kind::Rev;
    }
    if (!num) continue;
    FileRec& f = fi(*num);
    uint64_t expected = kind == Kind::Blk ? f.blkEnd : f.revEnd;
    if (kind == Kind::Blk) cur_ = std::max(cur_, *num);
    if (e.Size == expected) continue;
    if (e.Size < expected) {
      return base::Fail(
          base::Sprintf("store: %s shrank to %d bytes during recovery", e.Name, e.Size));
    }
    auto h = handle(kind, *num);
    if (!h) return base::Fail(h.error());
    if (auto st = (*h)->Truncate(expected); !st) return st;
  }
  for (const auto& [num, f] : files_) {
    if (f.blkEnd > 0) cur_ = std::max(cur_, num);
  }

  idxEnd_ = goodEnd;
  // Repairs live in memory only; a compaction makes them permanent so that
  // records dropped here cannot come back once new bytes fill their ranges,
  // and rebuilt records are in the log before anything else is written.
  if (repaired || nrec_ > 2 * meta_->Size() + 1024) return compactLocked();
  return base::Ok();
}

base::Result<uint64_t> BlockStore::scanData(uint32_t num, uint64_t from, uint64_t size,
                                            std::vector<foundBlock>& out) {
  if (size <= from) return from;
  auto h = handle(Kind::Blk, num);
  if (!h) return base::Fail(h.error());
  base::Bytes buf(size - from);
  if (auto st = (*h)->ReadAt(buf, from); !st) return base::Fail(st.error());
  const uint8_t magic[4] = {0x51, 0x4C, 0x58, 0x31};
  uint64_t end = from;
  size_t off = 0;
  while (off + PayloadHeaderSize <= buf.size()) {
    if (base::LoadLE32(buf.data() + off) == PayloadMagic) {
      const uint64_t len = base::LoadLE32(buf.data() + off + 4);
      if (off + PayloadHeaderSize + len <= buf.size()) {
        // A whole record is kept even when its payload is damaged: only a
        // torn tail is ever cut.
        end = std::max<uint64_t>(end, from + off + PayloadHeaderSize + len);
        auto payload = std::span(buf).subspan(off + PayloadHeaderSize, len);
        base::Reader r(payload);
        auto b = types::DeserializeBlock(r);
        // A payload counts as a block only when it is exactly one block
        // whose transactions are the ones its header names.
        if (b && r.Empty() && b->Header.MerkleRoot == b->TxMerkleRoot()) {
          out.push_back(foundBlock{Pos{num, static_cast<uint32_t>(from + off),
                                       static_cast<uint32_t>(len), Crc32(payload)},
                                   b->Header, b->Hash()});
          off += PayloadHeaderSize + len;
          continue;
        }
      }
    }
    // Damaged bytes (or a damaged length): look for the next record.
    auto next =
        std::search(buf.begin() + static_cast<ptrdiff_t>(off) + 1, buf.end(), magic, magic + 4);
    if (next == buf.end()) break;
    off = static_cast<size_t>(next - buf.begin());
  }
  return end;
}

base::Result<uint64_t> BlockStore::scanUndo(uint32_t num, uint64_t from, uint64_t size) {
  auto h = handle(Kind::Rev, num);
  if (!h) return base::Fail(h.error());
  uint64_t end = from;
  uint8_t head[PayloadHeaderSize];
  while (end + PayloadHeaderSize <= size) {
    if (auto st = (*h)->ReadAt(head, end); !st) return base::Fail(st.error());
    const uint64_t len = base::LoadLE32(head + 4);
    if (base::LoadLE32(head) != PayloadMagic || end + PayloadHeaderSize + len > size) break;
    end += PayloadHeaderSize + len;
  }
  return end;
}

std::vector<BlockMeta> BlockStore::sortedLocked() const {
  std::vector<BlockMeta> all;
  all.reserve(meta_->Size());
  meta_->ForEach([&](const BlockMeta& m) { all.push_back(m); });
  std::sort(all.begin(), all.end(), MetaLess);
  return all;
}

base::Status BlockStore::compactLocked() {
  std::vector<BlockMeta> all = sortedLocked();
  base::Bytes buf;
  buf.reserve(all.size() * MetaRecordSize);
  for (const BlockMeta& m : all) {
    auto rec = EncodeMeta(m);
    buf.insert(buf.end(), rec.begin(), rec.end());
  }
  const std::string path = JoinPath(dir_, "blockindex.dat");
  const std::string tmpPath = path + ".tmp";
  auto tmp = File::Open(tmpPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!tmp) return base::Fail(tmp.error());
  if (auto st = tmp->WriteAt(buf, 0); !st) return st;
  if (auto st = tmp->Sync(); !st) return st;
  if (auto st = tmp->Close(); !st) return st;
  if (auto st = idx_.Close(); !st) return st;
  if (auto st = RenameDurable(tmpPath, path); !st) return st;
  auto idx = File::Open(path, O_RDWR | O_CREAT, 0600);
  if (!idx) return base::Fail(idx.error());
  idx_ = std::move(*idx);
  nrec_ = all.size();
  idxEnd_ = buf.size();
  return base::Ok();
}

std::string BlockStore::baseName(Kind kind, uint32_t num) {
  return base::Sprintf("%s%05d.dat", kind == Kind::Blk ? "blk" : "rev", num);
}

std::string BlockStore::fileName(Kind kind, uint32_t num) const {
  return JoinPath(bdir_, baseName(kind, num));
}

base::Result<File*> BlockStore::handle(Kind kind, uint32_t num) const {
  std::string path = fileName(kind, num);
  auto it = handles_.find(path);
  if (it != handles_.end()) return &it->second;
  auto f = File::Open(path, O_RDWR | O_CREAT, 0600);
  if (!f) return base::Fail(f.error());
  return &handles_.emplace(path, std::move(*f)).first->second;
}

base::Result<Pos> BlockStore::appendPayload(Kind kind, uint32_t num, uint64_t* end,
                                            base::Bytes& record) {
  auto h = handle(kind, num);
  if (!h) return base::Fail(h.error());
  const uint64_t len = record.size() - PayloadHeaderSize;
  if (*end + len + PayloadHeaderSize > MaxFileOffset) {
    return base::Fail("store: data file offset overflow");
  }
  base::StoreLE32(record.data(), PayloadMagic);
  base::StoreLE32(record.data() + 4, static_cast<uint32_t>(len));
  if (auto st = (*h)->WriteAt(record, *end); !st) return base::Fail(st.error());
  if (defer_ && !opt_.NoSync) {
    dirty_.insert((*h)->Path());
  } else if (!opt_.NoSync) {
    if (auto st = (*h)->Sync(); !st) return base::Fail(st.error());
  }
  Pos pos{num, static_cast<uint32_t>(*end), static_cast<uint32_t>(len),
          Crc32(std::span(record).subspan(PayloadHeaderSize))};
  *end += len + PayloadHeaderSize;
  return pos;
}

base::Status BlockStore::writeMeta(const BlockMeta& m, bool sync) {
  // Always at the log's known end: a torn earlier attempt is overwritten.
  auto rec = EncodeMeta(m);
  if (auto st = idx_.WriteAt(rec, idxEnd_); !st) return st;
  if (sync && !opt_.NoSync) {
    if (defer_) {
      logDirty_ = true;
    } else if (auto st = idx_.Sync(); !st) {
      return st;
    }
  }
  idxEnd_ += MetaRecordSize;
  ++nrec_;
  meta_->Put(m);
  return base::Ok();
}

base::Status BlockStore::PutBlock(const types::Block& block, const BlockMeta& tmpl) {
  const types::Hash hash = block.Hash();
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrClosed);
  const std::optional<BlockMeta> old = meta_->Get(hash);
  if (old && old->Has(StatusData) && !old->Has(StatusPruned)) {
    // Stored already, unless its bytes were damaged since: then it is
    // written again. The chain only stores a block it does not hold, so the
    // read is rare.
    if (readPos(Kind::Blk, old->Data)) return base::Ok();
  }
  base::Writer w;
  w.WriteU64(0);  // the record header, filled in by appendPayload
  block.Serialize(w);
  base::Bytes record = w.Take();
  const uint64_t len = record.size() - PayloadHeaderSize;

  FileRec* f = &fi(cur_);
  if (f->blkEnd > 0 &&
      f->blkEnd + len + PayloadHeaderSize > static_cast<uint64_t>(opt_.MaxFileSize)) {
    ++cur_;
    f = &fi(cur_);
  }
  auto pos = appendPayload(Kind::Blk, cur_, &f->blkEnd, record);
  if (!pos) return base::Fail(pos.error());
  f->maxHeight = std::max(f->maxHeight, tmpl.Height);

  BlockMeta m = tmpl;
  m.Hash = hash;
  m.Header = block.Header;
  m.Data = *pos;
  m.Status = StatusData;
  if (old && old->Has(StatusInvalid)) m.Status |= StatusInvalid;
  return writeMeta(m, true);
}

base::Status BlockStore::PutUndo(const types::Hash& hash, base::ByteView undo) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrClosed);
  const std::optional<BlockMeta> old = meta_->Get(hash);
  if (!old || !old->Has(StatusData)) return base::Fail(ErrNotFound);
  if (old->Has(StatusPruned)) return base::Fail(ErrPruned);
  base::Bytes record(PayloadHeaderSize + undo.size());
  std::copy(undo.begin(), undo.end(), record.begin() + PayloadHeaderSize);
  const uint32_t num = old->Data.File;
  auto pos = appendPayload(Kind::Rev, num, &fi(num).revEnd, record);
  if (!pos) return base::Fail(pos.error());
  BlockMeta m = *old;
  m.Undo = *pos;
  m.Status |= StatusUndo | StatusApplied;
  return writeMeta(m, true);
}

base::Status BlockStore::SetApplied(const types::Hash& hash, bool applied) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrClosed);
  const std::optional<BlockMeta> old = meta_->Get(hash);
  if (!old) return base::Fail(ErrNotFound);
  if (old->Has(StatusApplied) == applied) return base::Ok();
  BlockMeta m = *old;
  m.Status =
      static_cast<uint8_t>(applied ? (m.Status | StatusApplied) : (m.Status & ~StatusApplied));
  return writeMeta(m, true);
}

base::Status BlockStore::ForgetData(const types::Hash& hash) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrClosed);
  const std::optional<BlockMeta> old = meta_->Get(hash);
  if (!old || !old->Has(StatusData)) return base::Ok();
  BlockMeta m = *old;
  // Data keeps the place of the bad bytes, so that a later scan of the data
  // file does not take them back.
  m.Status =
      static_cast<uint8_t>(m.Status & ~(StatusData | StatusUndo | StatusPruned | StatusApplied));
  m.Undo = Pos{};
  return writeMeta(m, true);
}

base::Status BlockStore::ForgetUndo(const types::Hash& hash) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrClosed);
  const std::optional<BlockMeta> old = meta_->Get(hash);
  if (!old || !old->Has(StatusUndo)) return base::Ok();
  BlockMeta m = *old;
  m.Status = static_cast<uint8_t>(m.Status & ~StatusUndo);
  m.Undo = Pos{};
  return writeMeta(m, true);
}

base::Status BlockStore::SetParentFields(const types::Hash& hash, const BlockMeta& fields) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrClosed);
  const std::optional<BlockMeta> old = meta_->Get(hash);
  if (!old) return base::Fail(ErrNotFound);
  BlockMeta m = *old;
  m.ParentTag = fields.ParentTag;
  m.ParentHash = fields.ParentHash;
  m.ParentPrev = fields.ParentPrev;
  m.ParentHeight = fields.ParentHeight;
  if (m == *old) return base::Ok();
  return writeMeta(m, true);
}

base::Status BlockStore::MarkInvalid(const types::Hash& hash,
                                     const std::optional<types::Header>& header, int64_t height) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrClosed);
  BlockMeta m;
  if (auto old = meta_->Get(hash)) {
    if (old->Has(StatusInvalid)) return base::Ok();
    m = *old;
  } else {
    m.Hash = hash;
    m.Height = height;
    m.ParentHeight = -1;
    if (header) m.Header = *header;
  }
  m.Status |= StatusInvalid;
  return writeMeta(m, true);
}

bool BlockStore::HasBlock(const types::Hash& hash) const {
  std::lock_guard lock(mu_);
  const std::optional<uint8_t> st = meta_->Status(hash);
  return st && (*st & StatusData) != 0;
}

std::optional<BlockMeta> BlockStore::Meta(const types::Hash& hash) const {
  std::lock_guard lock(mu_);
  return meta_->Get(hash);
}

std::vector<BlockMeta> BlockStore::Index() const {
  std::lock_guard lock(mu_);
  return sortedLocked();
}

base::Result<BlockMeta> BlockStore::lookup(const types::Hash& hash) const {
  std::optional<BlockMeta> m = meta_->Get(hash);
  if (!m || !m->Has(StatusData)) return base::Fail(ErrNotFound);
  if (m->Has(StatusPruned)) return base::Fail(ErrPruned);
  return *m;
}

base::Result<base::Bytes> BlockStore::readPos(Kind kind, const Pos& pos) const {
  auto h = handle(kind, pos.File);
  if (!h) return base::Fail(h.error());
  base::Bytes buf(static_cast<size_t>(pos.Len) + PayloadHeaderSize);
  if (auto st = (*h)->ReadAt(buf, pos.Off); !st) return base::Fail(st.error());
  if (base::LoadLE32(buf.data()) != PayloadMagic || base::LoadLE32(buf.data() + 4) != pos.Len) {
    return base::Fail("store: bad record header");
  }
  if (Crc32(std::span(buf).subspan(PayloadHeaderSize)) != pos.CRC) {
    return base::Fail("store: record checksum mismatch");
  }
  buf.erase(buf.begin(), buf.begin() + PayloadHeaderSize);
  return buf;
}

base::Result<base::Bytes> BlockStore::GetBlockBytes(const types::Hash& hash) const {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrClosed);
  auto m = lookup(hash);
  if (!m) return base::Fail(m.error());
  auto bytes = readPos(Kind::Blk, m->Data);
  if (!bytes) return bytes;
  // A record whose checksum holds may still place another block's payload
  // under this hash (a log written over by hand); never hand that out.
  if (bytes->size() < types::HeaderSize ||
      types::HeaderFromBytes(*bytes)->Hash() != hash) {
    return base::Fail(base::Sprintf("store: block %s: stored data is another block", hash.String()));
  }
  return bytes;
}

base::Result<types::Block> BlockStore::GetBlock(const types::Hash& hash) const {
  auto bytes = GetBlockBytes(hash);
  if (!bytes) return base::Fail(bytes.error());
  base::Reader r(*bytes);
  return types::DeserializeBlock(r);
}

base::Result<base::Bytes> BlockStore::ReadBlockRange(const types::Hash& hash, uint32_t off,
                                                     uint32_t len) const {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrClosed);
  auto m = lookup(hash);
  if (!m) return base::Fail(m.error());
  const Pos& pos = m->Data;
  if (static_cast<uint64_t>(off) + len > pos.Len) return base::Fail("store: range outside payload");
  auto h = handle(Kind::Blk, pos.File);
  if (!h) return base::Fail(h.error());
  base::Bytes out(len);
  if (auto st = (*h)->ReadAt(out, static_cast<uint64_t>(pos.Off) + PayloadHeaderSize + off); !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Result<base::Bytes> BlockStore::GetUndo(const types::Hash& hash) const {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrClosed);
  auto m = lookup(hash);
  if (!m) return base::Fail(m.error());
  if (!m->Has(StatusUndo)) return base::Fail(ErrNotFound);
  return readPos(Kind::Rev, m->Undo);
}

int64_t BlockStore::DiskUsage() const {
  std::lock_guard lock(mu_);
  uint64_t u = 0;
  for (const auto& [num, f] : files_) u += f.blkEnd + f.revEnd;
  return static_cast<int64_t>(u);
}

RecoveryReport BlockStore::Recovery() const {
  std::lock_guard lock(mu_);
  return report_;
}

int64_t BlockStore::PruneHeight() const {
  std::lock_guard lock(mu_);
  return pruned_;
}

std::string BlockStore::String() const {
  std::lock_guard lock(mu_);
  return base::Sprintf("BlockStore(%s, %d blocks)", dir_, meta_->Size());
}

PruneResult BlockStore::Prune(int64_t target, int64_t heightLimit) {
  std::lock_guard lock(mu_);
  PruneResult res;
  if (closed_) {
    res.Err = base::Fail(ErrClosed);
    return res;
  }
  int64_t usage = 0;
  for (const auto& [num, f] : files_) usage += static_cast<int64_t>(f.blkEnd + f.revEnd);
  // The log's flush below must not precede the payloads it describes.
  if (auto st = flushLocked(); !st) {
    res.Err = st;
    return res;
  }
  std::vector<uint32_t> candidates;
  for (const auto& [num, f] : files_) {  // ascending by number
    if (num != cur_ && f.blkEnd > 0 && f.maxHeight < heightLimit) candidates.push_back(num);
  }
  for (uint32_t num : candidates) {
    if (target >= usage) break;
    std::vector<BlockMeta> held;
    meta_->ForEach([&](const BlockMeta& m) {
      if (m.Has(StatusData) && !m.Has(StatusPruned) && m.Data.File == num) held.push_back(m);
    });
    for (BlockMeta& p : held) {
      p.Status = static_cast<uint8_t>((p.Status | StatusPruned) & ~StatusUndo);
      p.Undo = Pos{};
      if (auto st = writeMeta(p, false); !st) {
        res.Err = st;
        return res;
      }
      pruned_ = std::max(pruned_, p.Height);
    }
    if (!opt_.NoSync) {
      if (auto st = idx_.Sync(); !st) {
        res.Err = st;
        return res;
      }
    }
    for (Kind kind : {Kind::Blk, Kind::Rev}) {
      std::string path = fileName(kind, num);
      handles_.erase(path);
      dirty_.erase(path);
      if (auto st = RemoveFile(path); !st) {
        res.Err = st;
        return res;
      }
    }
    const FileRec& f = files_[num];
    usage -= static_cast<int64_t>(f.blkEnd + f.revEnd);
    files_.erase(num);
    ++res.Removed;
  }
  return res;
}

base::Status BlockStore::closeLocked() {
  std::vector<base::Error> errs;
  for (auto& [path, f] : handles_) {
    if (auto st = f.Close(); !st) errs.push_back(st.error());
  }
  handles_.clear();
  if (auto st = idx_.Close(); !st) errs.push_back(st.error());
  closed_ = true;
  return JoinErrors(errs);
}

base::Status BlockStore::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Ok();
  std::vector<base::Error> errs;
  if (auto st = flushLocked(); !st) errs.push_back(st.error());
  if (auto st = closeLocked(); !st) errs.push_back(st.error());
  return JoinErrors(errs);
}

void BlockStore::DeferFlushes(bool defer) {
  std::lock_guard lock(mu_);
  defer_ = defer;
}

bool BlockStore::Unflushed() const {
  std::lock_guard lock(mu_);
  return logDirty_ || !dirty_.empty();
}

base::Status BlockStore::Flush() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrClosed);
  return flushLocked();
}

base::Status BlockStore::flushLocked() {
  // Payloads first: a record on disk describes bytes that are on disk too.
  while (!dirty_.empty()) {
    auto it = handles_.find(*dirty_.begin());
    if (it != handles_.end()) {
      if (auto st = it->second.Sync(); !st) return st;
    }
    dirty_.erase(dirty_.begin());
  }
  if (logDirty_) {
    if (auto st = idx_.Sync(); !st) return st;
    logDirty_ = false;
  }
  return base::Ok();
}

}  // namespace quarlex::store
