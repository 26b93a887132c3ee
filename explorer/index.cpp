#include "explorer/index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal/base/bytes.h"
#include "internal/base/format.h"
#include "internal/platform/platform.h"

namespace quarlex::explorer {

namespace {

constexpr size_t kReadBuffer = 1 << 20;  // replay reads through 1 MiB

uint32_t crc(const uint8_t* p, size_t n) { return static_cast<uint32_t>(crc32_z(0, p, n)); }

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Wrapping arithmetic for running totals: never undefined, and the record
// checks keep the sums that matter inside the 64-bit range.
int64_t wadd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wsub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

std::string sysErr(std::string_view what) {
  return base::Sprintf("%s: %s", what, std::strerror(errno));
}

class DiskFile final : public IndexFile {
 public:
  DiskFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~DiskFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Result<size_t> ReadAt(std::span<uint8_t> buf, uint64_t off) override {
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = ::pread(fd_, buf.data() + got, buf.size() - got, static_cast<off_t>(off + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(sysErr("read " + path_));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  }
  base::Status WriteAt(std::span<const uint8_t> data, uint64_t off) override {
    size_t put = 0;
    while (put < data.size()) {
      ssize_t n =
          ::pwrite(fd_, data.data() + put, data.size() - put, static_cast<off_t>(off + put));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(sysErr("write " + path_));
      }
      put += static_cast<size_t>(n);
    }
    return base::Ok();
  }
  base::Status Truncate(uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
      return base::Fail(sysErr("truncate " + path_));
    return base::Ok();
  }
  base::Status Flush() override {
    if (::fdatasync(fd_) != 0) return base::Fail(sysErr("sync " + path_));
    return base::Ok();
  }
  base::Result<uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return base::Fail(sysErr("stat " + path_));
    return static_cast<uint64_t>(st.st_size);
  }
  base::Status Close() override {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return base::Fail(sysErr("close " + path_));
    return base::Ok();
  }

 private:
  int fd_;
  std::string path_;
};

// Checks what the tables take on trust: every id is a hash, no value is
// negative, and the block's sums (and the supply after it) stay in range.
base::Status checkRecord(const BlockRec& rec, int64_t supply, std::vector<HashKey>& keys) {
  int64_t outs = 0, ins = 0;
  keys.clear();
  for (const TxRec& t : rec.Txs) {
    auto id = parseHash(t.ID);
    if (!id) return base::Fail(base::Sprintf("index: bad txid %q", t.ID));
    keys.push_back(*id);
    for (const IO& i : t.Ins) {
      auto prev = parseHash(i.TxID);
      if (!prev) return base::Fail(base::Sprintf("index: bad prevout txid %q", i.TxID));
      keys.push_back(*prev);
      if (i.Value < 0 || __builtin_add_overflow(ins, i.Value, &ins))
        return base::Fail(base::Sprintf("index: value out of range in block %d", rec.Height));
    }
    for (const IO& o : t.Outs)
      if (o.Value < 0 || __builtin_add_overflow(outs, o.Value, &outs))
        return base::Fail(base::Sprintf("index: value out of range in block %d", rec.Height));
  }
  int64_t after = 0;
  if (__builtin_add_overflow(supply, outs, &after))
    return base::Fail(base::Sprintf("index: value out of range in block %d", rec.Height));
  return base::Ok();
}

// Decodes one frame held whole in `frame` (head and payload).
base::Result<BlockRec> decodeFrame(std::span<const uint8_t> frame) {
  if (frame.size() < 8) return base::Fail(ErrBadRecord);
  uint32_t len = base::LoadLE32(frame.data());
  if (len == 0 || len > kMaxFrame || frame.size() - 8 < len) return base::Fail(ErrBadRecord);
  if (crc(frame.data() + 8, len) != base::LoadLE32(frame.data() + 4))
    return base::Fail(ErrBadRecord);
  return DecodeBlockRec(
      std::string_view(reinterpret_cast<const char*>(frame.data() + 8), len));
}

}  // namespace

std::optional<HashKey> parseHash(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  HashKey k{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = hexVal(text[2 * i]), lo = hexVal(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    k[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return k;
}

base::Result<std::unique_ptr<IndexFile>> OpenDiskFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(sysErr("open " + path));
  return std::unique_ptr<IndexFile>(new DiskFile(fd, path));
}

size_t Index::outPointHash::operator()(const outPoint& o) const {
  uint64_t h;
  std::memcpy(&h, o.id.data(), 8);
  return static_cast<size_t>(h ^ (static_cast<uint64_t>(o.n) * 0x9E3779B97F4A7C15ull));
}

size_t Index::keyHash::operator()(const HashKey& k) const {
  uint64_t h;
  std::memcpy(&h, k.data() + 8, 8);
  return static_cast<size_t>(h);
}

Index::~Index() {
  if (f_) (void)f_->Close();
}

base::Result<std::unique_ptr<Index>> OpenIndex(const std::string& dir, FileOpener open) {
  if (auto s = platform::MakeDirAll(dir, 0700); !s)
    return base::Fail(base::Errorf("index: %w", s.error()));
  std::unique_ptr<Index> ix(new Index());
  ix->path_ = platform::JoinPath(dir, "blocks.dat");
  auto f = open ? open(ix->path_) : OpenDiskFile(ix->path_);
  if (!f) return base::Fail(f.error());
  ix->f_ = std::move(*f);
  if (auto s = ix->replay(); !s) {
    (void)ix->f_->Close();
    ix->f_.reset();
    return base::Fail(s.error());
  }
  return ix;
}

base::Status Index::replay() {
  std::unique_lock lock(mu_);
  std::vector<uint8_t> buf(kReadBuffer);
  uint64_t bufOff = 0;  // file offset of buf[0]
  size_t bufLen = 0;    // valid bytes in buf
  std::vector<uint8_t> big;
  uint64_t off = 0;
  std::vector<HashKey> keys;
  if (auto size = f_->Size(); size) {
    // Roughly one table entry per 150 bytes of file; sizing the tables once
    // spares the rehashing while they grow.
    size_t n = static_cast<size_t>(*size / 150);
    utxo_.reserve(n);
    txLoc_.reserve(n / 2);
  }
  // Makes at least `need` bytes from `at` available when the file has them;
  // returns how many there are (up to the buffer's size).
  auto fill = [&](uint64_t at, size_t need) -> base::Result<size_t> {
    if (at >= bufOff && at + need <= bufOff + bufLen) return bufOff + bufLen - at;
    auto n = f_->ReadAt(buf, at);
    if (!n) return base::Fail(base::Errorf("index: %w", n.error()));
    bufOff = at;
    bufLen = *n;
    return bufLen;
  };
  for (;;) {
    auto avail = fill(off, 8);
    if (!avail) return base::Fail(avail.error());
    if (*avail == 0) break;  // clean end
    bool damaged = *avail < 8;
    std::span<const uint8_t> frame;
    if (!damaged) {
      const uint8_t* head = buf.data() + (off - bufOff);
      uint32_t len = base::LoadLE32(head);
      if (len == 0 || len > kMaxFrame) {
        damaged = true;
      } else if (8 + size_t{len} <= kReadBuffer) {
        auto a = fill(off, 8 + size_t{len});
        if (!a) return base::Fail(a.error());
        if (*a < 8 + size_t{len}) damaged = true;
        else frame = std::span<const uint8_t>(buf.data() + (off - bufOff), 8 + size_t{len});
      } else {
        big.resize(8 + size_t{len});
        auto n = f_->ReadAt(big, off);
        if (!n) return base::Fail(n.error());
        if (*n < big.size()) damaged = true;
        else frame = big;
      }
    }
    bool extends = false;
    BlockRec rec;
    if (!damaged) {
      auto r = decodeFrame(frame);
      if (r) {
        rec = std::move(*r);
        int64_t next = static_cast<int64_t>(metas_.size());
        extends = rec.Height == next && (next == 0 || rec.Prev == metas_.back().Hash) &&
                  checkRecord(rec, supply_, keys).has_value();
      }
    }
    if (!extends) {
      if (auto s = f_->Truncate(off); !s) return base::Fail(base::Errorf("index: %w", s.error()));
      break;
    }
    offsets_.push_back(off);
    apply(rec, keys);
    off += frame.size();
  }
  end_ = off;
  return base::Ok();
}

void Index::clearTables() {
  offsets_.clear();
  metas_.clear();
  byHash_.clear();
  utxo_.clear();
  txLoc_.clear();
  addrs_.clear();
  supply_ = 0;
}

void Index::addHist(AddrState& st, int64_t height, const HashKey& txid, int64_t delta) {
  if (!st.Hist.empty() && st.Hist.back().Height == height && st.Hist.back().TxID == txid) {
    st.Hist.back().Delta = wadd(st.Hist.back().Delta, delta);
    return;
  }
  st.Hist.push_back(HistEntry{height, txid, delta});
}

void Index::apply(const BlockRec& rec, const std::vector<HashKey>& keys) {
  BlockMeta m;
  m.Height = rec.Height;
  m.Hash = rec.Hash;
  m.Time = rec.Time;
  m.Algo = rec.Algo;
  m.Aux = rec.Aux;
  m.Tag = rec.Tag;
  m.NTx = static_cast<int>(rec.Txs.size());
  m.Size = rec.Size;
  m.Difficulty = rec.Difficulty;
  for (const TxRec& t : rec.Txs) {
    if (t.Coinbase) {
      m.Reward = wadd(m.Reward, t.OutTotal());
      if (m.Miner.empty())
        for (const IO& o : t.Outs)
          if (!o.Addr.empty()) {
            m.Miner = o.Addr;
            break;
          }
    } else {
      m.Fees = wadd(m.Fees, t.Fee());
    }
  }
  if (rec.Height != 0) {
    size_t k = 0;
    for (const TxRec& t : rec.Txs) {
      const HashKey& id = keys[k++];
      txLoc_[id] = rec.Height;
      for (const IO& in : t.Ins) {
        utxo_.erase(outPoint{keys[k++], in.N});
        supply_ = wsub(supply_, in.Value);
        if (!in.Addr.empty()) {
          AddrState& st = addrs_[in.Addr];
          st.Balance = wsub(st.Balance, in.Value);
          st.Sent = wadd(st.Sent, in.Value);
          st.UTXOs--;
          addHist(st, rec.Height, id, wsub(0, in.Value));
        }
      }
      for (const IO& o : t.Outs) {
        if (o.Type == "nulldata") continue;
        utxo_.insert_or_assign(outPoint{id, o.N}, utxoVal{o.Addr, o.Value});
        supply_ = wadd(supply_, o.Value);
        if (!o.Addr.empty()) {
          AddrState& st = addrs_[o.Addr];
          addHist(st, rec.Height, id, o.Value);
          st.Balance = wadd(st.Balance, o.Value);
          st.Received = wadd(st.Received, o.Value);
          st.UTXOs++;
        }
      }
    }
  }
  byHash_[m.Hash] = rec.Height;
  metas_.push_back(std::move(m));
}

base::Result<BlockRec> Index::Build(const RPCBlock& block, const std::vector<RPCTx>& txs) const {
  BlockRec rec;
  rec.Height = block.Height;
  rec.Hash = block.Hash;
  rec.Prev = block.Prev;
  rec.Time = block.Time;
  rec.Algo = block.Algo;
  rec.Aux = block.AuxPow;
  rec.Size = block.Size;
  rec.Difficulty = block.Difficulty;
  if (block.AuxPowData) {
    rec.Tag = block.AuxPowData->ParentChainTag;
    rec.ParentH = block.AuxPowData->ParentHeight;
    rec.ParentHash = block.AuxPowData->ParentHash;
  }
  std::unordered_map<outPoint, utxoVal, outPointHash> local;
  std::shared_lock lock(mu_);
  rec.Txs.reserve(txs.size());
  for (const RPCTx& tx : txs) {
    auto id = parseHash(tx.TxID);
    if (!id) return base::Fail(base::Sprintf("index: bad txid %q", tx.TxID));
    TxRec t;
    t.ID = tx.TxID;
    t.Size = tx.Size;
    for (const RPCVin& in : tx.Vin) {
      if (!in.Coinbase.empty() || in.TxID.empty()) {
        t.Coinbase = true;
        continue;
      }
      auto prev = parseHash(in.TxID);
      if (!prev) return base::Fail(base::Sprintf("index: bad prevout txid %q", in.TxID));
      IO io;
      io.TxID = in.TxID;
      io.N = in.Vout;
      outPoint op{*prev, in.Vout};
      if (auto it = local.find(op); it != local.end()) {
        io.Addr = std::move(it->second.addr);
        io.Value = it->second.value;
        local.erase(it);
      } else if (auto jt = utxo_.find(op); jt != utxo_.end()) {
        io.Addr = jt->second.addr;
        io.Value = jt->second.value;
      }
      t.Ins.push_back(std::move(io));
    }
    for (const RPCOut& out : tx.Vout) {
      IO io;
      io.Addr = out.ScriptPubKey.Address;
      io.Value = Sat(out.Value);
      io.N = out.N;
      io.Type = out.ScriptPubKey.Type;
      local[outPoint{*id, out.N}] = utxoVal{io.Addr, io.Value};
      t.Outs.push_back(std::move(io));
    }
    rec.Txs.push_back(std::move(t));
  }
  return rec;
}

base::Status Index::Append(const BlockRec& rec) {
  auto json = EncodeBlockRec(rec);
  if (!json) return base::Fail(json.error());
  if (json->size() > kMaxFrame) return base::Fail("index: record too large");
  std::vector<uint8_t> frame(8 + json->size());
  base::StoreLE32(frame.data(), static_cast<uint32_t>(json->size()));
  std::memcpy(frame.data() + 8, json->data(), json->size());
  base::StoreLE32(frame.data() + 4, crc(frame.data() + 8, json->size()));

  std::unique_lock lock(mu_);
  if (!f_) return base::Fail("index closed");
  int64_t tip = static_cast<int64_t>(metas_.size()) - 1;
  if (rec.Height != tip + 1)
    return base::Fail(base::Sprintf("index: append height %d on tip %d", rec.Height, tip));
  if (tip >= 0 && rec.Prev != metas_.back().Hash)
    return base::Fail(base::Sprintf("index: block %d does not extend the indexed tip", rec.Height));
  std::vector<HashKey> keys;
  if (auto s = checkRecord(rec, supply_, keys); !s) return s;
  if (auto s = f_->WriteAt(frame, end_); !s) {
    (void)f_->Truncate(end_);
    return base::Fail(base::Errorf("index: %w", s.error()));
  }
  offsets_.push_back(end_);
  end_ += frame.size();
  dirty_ = true;
  apply(rec, keys);
  return base::Ok();
}

base::Result<BlockRec> Index::readRecord(int64_t height) const {
  if (!f_ || height < 0 || height >= static_cast<int64_t>(offsets_.size()))
    return base::Fail(base::Sprintf("index: no block at height %d", height));
  auto h = static_cast<size_t>(height);
  uint64_t from = offsets_[h];
  uint64_t to = h + 1 < offsets_.size() ? offsets_[h + 1] : end_;
  std::vector<uint8_t> frame(to - from);
  auto n = f_->ReadAt(frame, from);
  if (!n) return base::Fail(base::Errorf("index: %w", n.error()));
  if (*n < frame.size()) return base::Fail(ErrBadRecord);
  return decodeFrame(frame);
}

base::Result<BlockRec> Index::Record(int64_t height) const {
  std::shared_lock lock(mu_);
  return readRecord(height);
}

std::pair<int64_t, base::Status> Index::Rollback() {
  std::unique_lock lock(mu_);
  if (metas_.empty()) return {-1, base::Fail("index: empty")};
  int64_t h = static_cast<int64_t>(metas_.size()) - 1;
  auto r = readRecord(h);
  if (!r) return {h, base::Fail(r.error())};
  const BlockRec& rec = *r;
  if (h != 0) {
    for (auto t = rec.Txs.rbegin(); t != rec.Txs.rend(); ++t) {
      HashKey id = *parseHash(t->ID);
      txLoc_.erase(id);
      for (const IO& o : t->Outs) {
        if (o.Type == "nulldata") continue;
        utxo_.erase(outPoint{id, o.N});
        supply_ = wsub(supply_, o.Value);
        if (auto it = addrs_.find(o.Addr); !o.Addr.empty() && it != addrs_.end()) {
          it->second.Balance = wsub(it->second.Balance, o.Value);
          it->second.Received = wsub(it->second.Received, o.Value);
          it->second.UTXOs--;
        }
      }
      for (const IO& in : t->Ins) {
        // Only an output that the index knew comes back: one of an indexed
        // transaction (earlier blocks, or earlier in this one). A spend of an
        // output the index never held (a genesis output) leaves nothing.
        HashKey prev = *parseHash(in.TxID);
        if (!txLoc_.contains(prev)) continue;
        utxo_[outPoint{prev, in.N}] = utxoVal{in.Addr, in.Value};
        supply_ = wadd(supply_, in.Value);
        if (auto it = addrs_.find(in.Addr); !in.Addr.empty() && it != addrs_.end()) {
          it->second.Balance = wadd(it->second.Balance, in.Value);
          it->second.Sent = wsub(it->second.Sent, in.Value);
          it->second.UTXOs++;
        }
      }
      auto drop = [&](const std::string& addr) {
        if (addr.empty()) return;
        auto it = addrs_.find(addr);
        if (it == addrs_.end()) return;
        auto& hist = it->second.Hist;
        if (!hist.empty() && hist.back().Height == h && hist.back().TxID == id) hist.pop_back();
        if (hist.empty() && it->second.Balance == 0) addrs_.erase(it);
      };
      for (const IO& in : t->Ins) drop(in.Addr);
      for (const IO& o : t->Outs) drop(o.Addr);
    }
  }
  byHash_.erase(metas_.back().Hash);
  metas_.pop_back();
  uint64_t off = offsets_.back();
  offsets_.pop_back();
  end_ = off;
  if (auto s = f_->Truncate(off); !s) return {h, base::Fail(base::Errorf("index: %w", s.error()))};
  dirty_ = true;
  return {h, base::Ok()};
}

base::Status Index::Wipe() {
  std::unique_lock lock(mu_);
  if (!f_) return base::Fail("index closed");
  clearTables();
  end_ = 0;
  if (auto s = f_->Truncate(0); !s) return base::Fail(base::Errorf("index: %w", s.error()));
  if (auto s = f_->Flush(); !s) return base::Fail(base::Errorf("index: %w", s.error()));
  dirty_ = false;
  return base::Ok();
}

base::Status Index::Sync() {
  std::unique_lock lock(mu_);
  if (!f_ || !dirty_) return base::Ok();
  dirty_ = false;
  if (auto s = f_->Flush(); !s) return base::Fail(base::Errorf("index: %w", s.error()));
  return base::Ok();
}

base::Status Index::Close() {
  std::unique_lock lock(mu_);
  if (!f_) return base::Ok();
  (void)f_->Flush();
  auto s = f_->Close();
  f_.reset();
  if (!s) return base::Fail(base::Errorf("index: %w", s.error()));
  return base::Ok();
}

// ---- Queries ----

int64_t Index::Height() const {
  std::shared_lock lock(mu_);
  return static_cast<int64_t>(metas_.size()) - 1;
}

std::optional<BlockMeta> Index::Tip() const {
  std::shared_lock lock(mu_);
  if (metas_.empty()) return std::nullopt;
  return metas_.back();
}

std::optional<BlockMeta> Index::Meta(int64_t height) const {
  std::shared_lock lock(mu_);
  if (height < 0 || height >= static_cast<int64_t>(metas_.size())) return std::nullopt;
  return metas_[static_cast<size_t>(height)];
}

std::optional<int64_t> Index::HeightOf(std::string_view hash) const {
  std::shared_lock lock(mu_);
  auto it = byHash_.find(std::string(hash));
  if (it == byHash_.end()) return std::nullopt;
  return it->second;
}

std::vector<BlockMeta> Index::Recent(int count, int64_t start) const {
  std::shared_lock lock(mu_);
  std::vector<BlockMeta> out;
  int64_t tip = static_cast<int64_t>(metas_.size()) - 1;
  if (start < 0 || start > tip) start = tip;
  for (int64_t h = start; h >= 0 && static_cast<int64_t>(out.size()) < count; --h)
    out.push_back(metas_[static_cast<size_t>(h)]);
  return out;
}

AlgoShareResult Index::AlgoShare(int window) const {
  std::shared_lock lock(mu_);
  AlgoShareResult r;
  for (int64_t h = static_cast<int64_t>(metas_.size()) - 1; h >= 0 && r.Looked < window; --h) {
    r.Counts[metas_[static_cast<size_t>(h)].Algo]++;
    r.Looked++;
  }
  return r;
}

std::optional<BlockMeta> Index::LastOfAlgo(std::string_view algo, int window) const {
  std::shared_lock lock(mu_);
  int looked = 0;
  for (int64_t h = static_cast<int64_t>(metas_.size()) - 1; h >= 0 && looked < window;
       --h, ++looked)
    if (metas_[static_cast<size_t>(h)].Algo == algo) return metas_[static_cast<size_t>(h)];
  return std::nullopt;
}

int64_t Index::Supply() const {
  std::shared_lock lock(mu_);
  return supply_;
}

IndexStats Index::Stats() const {
  std::shared_lock lock(mu_);
  return IndexStats{static_cast<int64_t>(addrs_.size()), static_cast<int64_t>(utxo_.size()),
                    static_cast<int64_t>(txLoc_.size())};
}

std::optional<int64_t> Index::TxHeight(std::string_view txid) const {
  auto k = parseHash(txid);
  if (!k) return std::nullopt;
  std::shared_lock lock(mu_);
  auto it = txLoc_.find(*k);
  if (it == txLoc_.end()) return std::nullopt;
  return it->second;
}

std::optional<FoundTx> Index::FindTx(std::string_view txid) const {
  auto k = parseHash(txid);
  if (!k) return std::nullopt;
  std::shared_lock lock(mu_);
  auto it = txLoc_.find(*k);
  if (it == txLoc_.end()) return std::nullopt;
  auto rec = readRecord(it->second);
  if (!rec) return std::nullopt;
  for (TxRec& t : rec->Txs)
    if (t.ID == txid) return FoundTx{std::move(t), it->second};
  return std::nullopt;
}

std::optional<UTXOView> Index::LookupUTXO(std::string_view txid, uint32_t n) const {
  auto k = parseHash(txid);
  if (!k) return std::nullopt;
  std::shared_lock lock(mu_);
  auto it = utxo_.find(outPoint{*k, n});
  if (it == utxo_.end()) return std::nullopt;
  return UTXOView{it->second.addr, it->second.value};
}

AddressPage Index::Address(std::string_view addr, int skip, int limit) const {
  std::shared_lock lock(mu_);
  AddressPage p;
  auto it = addrs_.find(std::string(addr));
  if (it == addrs_.end()) return p;
  const AddrState& st = it->second;
  p.Known = true;
  p.Total = static_cast<int>(st.Hist.size());
  p.State.Balance = st.Balance;
  p.State.Received = st.Received;
  p.State.Sent = st.Sent;
  p.State.UTXOs = st.UTXOs;
  if (skip < 0) skip = 0;
  int64_t pos = static_cast<int64_t>(st.Hist.size()) - skip - 1;
  for (; pos >= 0 && static_cast<int>(p.State.Hist.size()) < limit; --pos)
    p.State.Hist.push_back(st.Hist[static_cast<size_t>(pos)]);
  return p;
}

std::vector<RichEntry> Index::RichList(int n) const {
  if (n <= 0) return {};
  using Cand = std::pair<int64_t, const std::string*>;
  // "a before b" in the list's order: higher balance, then lower address.
  auto before = [](const Cand& a, const Cand& b) {
    if (a.first != b.first) return a.first > b.first;
    return *a.second < *b.second;
  };
  std::vector<RichEntry> out;
  {
    std::shared_lock lock(mu_);
    // A heap of the best n so far whose top is the worst of them.
    std::vector<Cand> heap;
    heap.reserve(static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(addrs_.size()))));
    for (const auto& [addr, st] : addrs_) {
      if (st.Balance <= 0) continue;
      Cand c{st.Balance, &addr};
      if (heap.size() < static_cast<size_t>(n)) {
        heap.push_back(c);
        std::push_heap(heap.begin(), heap.end(), before);
      } else if (before(c, heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), before);
        heap.back() = c;
        std::push_heap(heap.begin(), heap.end(), before);
      }
    }
    out.reserve(heap.size());
    for (const Cand& c : heap) out.push_back(RichEntry{*c.second, c.first});
  }
  std::sort(out.begin(), out.end(), [](const RichEntry& a, const RichEntry& b) {
    if (a.Balance != b.Balance) return a.Balance > b.Balance;
    return a.Address < b.Address;
  });
  return out;
}

}  // namespace quarlex::explorer
