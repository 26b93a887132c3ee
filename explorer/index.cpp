/*
 * Keeps a chain of block records in one append-only file and answers queries from tables held in
 * memory. OpenIndex replays the file to rebuild the tables; from then on Build turns node data
 * into a record, Append writes it and applies it, and Rollback undoes the newest one. The path
 * from record to tables is shared: checkRecord parses the hashes into a key list, and apply walks
 * that list in the same order. Writers hold mu_ exclusively and queries hold it shared. Written
 * frames reach stable storage through Sync, Wipe or Close, not through Append.
 */
#include "explorer/index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "internal/base/bytes.h"
#include "internal/base/format.h"
#include "internal/platform/platform.h"

namespace quarlex::explorer {

namespace {

constexpr size_t kReadBuffer = 1 << 20;  // replay reads through 1 MiB

// CRC-32 as zlib computes it, started from 0; crc32_z takes a size_t length, so n is not narrowed.
uint32_t crc(const uint8_t* p, size_t n) { return static_cast<uint32_t>(crc32_z(0, p, n)); }

// Wrapping arithmetic for running totals: never undefined, and the record
// checks keep the sums that matter inside the 64-bit range.
int64_t wadd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wsub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// Reads errno, so it belongs directly after the failed system call.
std::string sysErr(std::string_view what) {
  return base::Sprintf("%s: %s", what, std::strerror(errno));
}

class DiskFile final : public IndexFile {
 public:
  DiskFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~DiskFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // Loops until the buffer is full or the file ends, so a count below buf.size() means end of file
  // and not a partial read. The callers rely on that to tell a cut-off frame from a whole one.
  base::Result<size_t> ReadAt(std::span<uint8_t> buf, uint64_t off) override {
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = ::pread(fd_, buf.data() + got, buf.size() - got, static_cast<off_t>(off + got));
      if (n < 0) {
        // A signal arrived before any byte was moved; got is unchanged, so the same range is asked
        // for again.
        if (errno == EINTR) continue;
        return base::Fail(sysErr("read " + path_));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  }
  // pwrite may take only part of the data, so the loop goes on from what was put. On an error some
  // bytes may already be in the file; Append cuts them off again.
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
    // Forgotten before the close call, so that the destructor or a second Close does not close a
    // descriptor number that may by then belong to another file.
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
base::Status checkRecord(const RecView& rec, int64_t supply, std::vector<HashKey>& keys) {
  // outs also counts nulldata outputs, which apply leaves out of the supply, so the sum tested
  // below is an upper limit of what apply can reach.
  int64_t outs = 0, ins = 0;
  // The order of keys is a contract with apply: for each transaction its own id, then the previous
  // txid of each input. A transaction with two inputs takes three entries.
  keys.clear();
  for (const TxRef& t : rec.Txs) {
    auto id = parseHash(t.ID);
    if (!id) return base::Fail(base::Sprintf("index: bad txid %q", t.ID));
    keys.push_back(*id);
    for (const IORef& i : rec.Ins(t)) {
      auto prev = parseHash(i.TxID);
      if (!prev) return base::Fail(base::Sprintf("index: bad prevout txid %q", i.TxID));
      keys.push_back(*prev);
      if (i.Value < 0 || __builtin_add_overflow(ins, i.Value, &ins))
        return base::Fail(base::Sprintf("index: value out of range in block %d", rec.Height));
    }
    for (const IORef& o : rec.Outs(t))
      if (o.Value < 0 || __builtin_add_overflow(outs, o.Value, &outs))
        return base::Fail(base::Sprintf("index: value out of range in block %d", rec.Height));
  }
  int64_t after = 0;
  // Inputs only lower the supply, so supply plus all outputs is the highest point within the
  // block. With a supply of 100 and outputs of 50, no order of spends takes it above 150.
  if (__builtin_add_overflow(supply, outs, &after))
    return base::Fail(base::Sprintf("index: value out of range in block %d", rec.Height));
  return base::Ok();
}

// Checks the head and CRC of one frame held whole in `frame`; the payload.
std::optional<std::string_view> framePayload(std::span<const uint8_t> frame) {
  if (frame.size() < 8) return std::nullopt;
  // A frame is a little-endian 32-bit payload length, the 32-bit CRC of the payload, then the
  // payload. The CRC does not cover the length, which is why the length is checked by itself.
  uint32_t len = base::LoadLE32(frame.data());
  // Zero must be refused here: the CRC of no bytes is 0, so eight zero bytes would otherwise pass
  // as a valid empty frame. Bytes after the payload are tolerated.
  if (len == 0 || len > kMaxFrame || frame.size() - 8 < len) return std::nullopt;
  if (crc(frame.data() + 8, len) != base::LoadLE32(frame.data() + 4)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(frame.data() + 8), len);
}

// Checks the frame before decoding; damage to the frame is reported as ErrBadRecord.
base::Result<BlockRec> decodeFrame(std::span<const uint8_t> frame) {
  auto payload = framePayload(frame);
  if (!payload) return base::Fail(ErrBadRecord);
  return DecodeBlockRec(*payload);
}

// Outputs of this type get no unspent entry and do not count in the supply or in balances. apply
// and Rollback must both skip them, or an undo would not mirror what was done.
bool isNulldata(std::string_view type) {
  return type.size() == 8 && std::memcmp(type.data(), "nulldata", 8) == 0;
}

}  // namespace

namespace {
// Hex digit values; 0xFF for any other byte.
constexpr std::array<uint8_t, 256> kHexValue = [] {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 0xFF;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<uint8_t>(c - 'A' + 10);
  return t;
}();
}  // namespace

// Turns 64 hex digits, in either case, into 32 bytes in the order written: a text starting with
// "a1" gives a first byte of 0xA1. Any other length or character gives nullopt.
std::optional<HashKey> parseHash(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  HashKey k{};
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  uint8_t bad = 0;
  for (size_t i = 0; i < 32; ++i) {
    uint8_t hi = kHexValue[p[2 * i]], lo = kHexValue[p[2 * i + 1]];
    // Gathers errors without a branch per digit; the single test after the loop covers all 64
    // characters.
    bad |= hi | lo;
    k[i] = static_cast<uint8_t>(hi << 4 | (lo & 0x0F));
  }
  // A non-digit has its high bits set; digits never do.
  if (bad & 0xF0) return std::nullopt;
  return k;
}

// Creates the file when it is absent and leaves existing content alone, since there is no O_TRUNC.
// Only the owner may read or write a new file, and the descriptor is not inherited across exec.
base::Result<std::unique_ptr<IndexFile>> OpenDiskFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(sysErr("open " + path));
  return std::unique_ptr<IndexFile>(new DiskFile(fd, path));
}

// Sizes are rounded up to a multiple of the alignment, as aligned_alloc expects: 100 bytes become
// 128, and 3 MiB become 4 MiB. Memory from here goes back through FreeSlots.
void* flat::AllocSlots(size_t bytes) {
  constexpr size_t kHuge = size_t{2} << 20;
  void* p = nullptr;
  if (bytes >= kHuge) {
    size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    p = std::aligned_alloc(kHuge, rounded);
    // Only a hint to use huge pages for large tables; the memory works the same if the kernel
    // declines, so the result is ignored.
    if (p != nullptr) (void)::madvise(p, rounded, MADV_HUGEPAGE);
  } else {
    p = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void flat::FreeSlots(void* p) { std::free(p); }

// Drawn once per process and then constant, so hashes differ from run to run. That does no harm to
// the file, because no table hash is stored there and replay computes them anew.
uint64_t flat::ProcessSalt() {
  static const uint64_t salt = [] {
    uint64_t v = 0;
    // The clock is the fallback when the kernel gives fewer than eight random bytes.
    if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v))
      v = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) *
          0x9E3779B97F4A7C15ull;
    return v;
  }();
  return salt;
}

// The output number is mixed in as n + 1, in 64 bits, which leaves 0 to hashTx. For n = 4294967295
// this gives 4294967296 instead of wrapping to 0.
uint64_t Index::hashOut(const HashKey& id, uint32_t n) const {
  return flat::HashKey32(id, uint64_t{n} + 1, salt_);
}
uint64_t Index::hashTx(const HashKey& id) const { return flat::HashKey32(id, 0, salt_); }

// The hash only picks where to look; the lambda compares the full outpoint, so a hash collision
// cannot return another output.
const Index::utxoSlot* Index::findUTXO(const HashKey& id, uint32_t n) const {
  return utxo_.find(hashOut(id, n), [&](const utxoSlot& s) { return s.n == n && s.id == id; });
}

// Adds the outpoint or, if it is there already, overwrites its address and value. The last lambda
// recomputes a stored slot's hash and must agree with hashOut.
void Index::putUTXO(const HashKey& id, uint32_t n, uint32_t addr, int64_t value) {
  auto [slot, added] = utxo_.insert(
      hashOut(id, n), [&](const utxoSlot& s) { return s.n == n && s.id == id; },
      [&] { return utxoSlot{id, n, addr, value}; },
      [&](const utxoSlot& s) { return hashOut(s.id, s.n); });
  if (!added) {
    slot->addr = addr;
    slot->value = value;
  }
}

void Index::eraseUTXO(const HashKey& id, uint32_t n) {
  utxo_.erase(
      hashOut(id, n), [&](const utxoSlot& s) { return s.n == n && s.id == id; },
      [&](const utxoSlot& s) { return hashOut(s.id, s.n); });
}

const Index::txSlot* Index::findTx(const HashKey& id) const {
  return txLoc_.find(hashTx(id), [&](const txSlot& s) { return s.id == id; });
}

// A txid holds one height: putting it again replaces the former height.
void Index::putTx(const HashKey& id, int64_t height) {
  auto [slot, added] = txLoc_.insert(
      hashTx(id), [&](const txSlot& s) { return s.id == id; }, [&] { return txSlot{id, height}; },
      [&](const txSlot& s) { return hashTx(s.id); });
  if (!added) slot->height = height;
}

void Index::eraseTx(const HashKey& id) {
  txLoc_.erase(
      hashTx(id), [&](const txSlot& s) { return s.id == id; },
      [&](const txSlot& s) { return hashTx(s.id); });
}

// The slot holds only a height and a fingerprint, so the text is compared in metas_, where
// position equals height. The fingerprint is tested first and spares most of those string
// compares. Returns -1 for an unknown hash.
int64_t Index::heightOf(std::string_view hash) const {
  uint64_t h = flat::HashText(hash, salt_);
  uint32_t fp = flat::Fingerprint(h);
  const flat::IdSlot* s =
      byHash_.find(h, [&](const flat::IdSlot& x) { return x.fp == fp && metas_[x.id].Hash == hash; });
  return s ? int64_t{s->id} : -1;
}

void Index::putHash(std::string_view hash, int64_t height) {
  putHash(hash, height, flat::HashText(hash, salt_));
}

// For callers that have the hash value already. metas_ must hold the block at this height before
// the call, since the table reads hash texts back through metas_.
void Index::putHash(std::string_view hash, int64_t height, uint64_t h) {
  uint32_t fp = flat::Fingerprint(h);
  auto id = static_cast<uint32_t>(height);
  auto [slot, added] = byHash_.insert(
      h, [&](const flat::IdSlot& x) { return x.fp == fp && metas_[x.id].Hash == hash; },
      [&] { return flat::IdSlot{id, fp}; },
      [&](const flat::IdSlot& x) { return flat::HashText(metas_[x.id].Hash, salt_); });
  if (!added) slot->id = id;
}

// Must run while the block is still in metas_, because the match compares the text stored there.
void Index::eraseHash(std::string_view hash) {
  uint64_t h = flat::HashText(hash, salt_);
  uint32_t fp = flat::Fingerprint(h);
  byHash_.erase(
      h, [&](const flat::IdSlot& x) { return x.fp == fp && metas_[x.id].Hash == hash; },
      [&](const flat::IdSlot& x) { return flat::HashText(metas_[x.id].Hash, salt_); });
}

// An empty address has no id, and kNoAddr also stands for an address never seen. A found id may
// belong to an address that is not live; liveState checks that.
uint32_t Index::findAddr(std::string_view addr) const {
  if (addr.empty()) return kNoAddr;
  uint64_t h = flat::HashText(addr, salt_);
  uint32_t fp = flat::Fingerprint(h);
  const flat::IdSlot* s =
      addrIds_.find(h, [&](const flat::IdSlot& x) { return x.fp == fp && addrs_[x.id].text() == addr; });
  return s ? s->id : kNoAddr;
}

// Returns the address's id and gives it the next free one if it is new. Interning alone does not
// make the address live; stateOf does.
uint32_t Index::intern(std::string_view addr) {
  if (addr.empty()) return kNoAddr;
  return intern(addr, flat::HashText(addr, salt_));
}

uint32_t Index::intern(std::string_view addr, uint64_t h) {
  uint32_t fp = flat::Fingerprint(h);
  auto [slot, added] = addrIds_.insert(
      h, [&](const flat::IdSlot& x) { return x.fp == fp && addrs_[x.id].text() == addr; },
      [&] { return flat::IdSlot{static_cast<uint32_t>(addrs_.size()), fp}; },
      [&](const flat::IdSlot& x) { return flat::HashText(addrs_[x.id].text(), salt_); });
  // The new slot was given addrs_.size() as its id, so the address has to be added now to land at
  // exactly that position.
  if (added) addrs_.emplace_back(addr);
  return slot->id;
}

// For changing an address that takes part in a block: the first use makes it live and counts it in
// liveAddrs_.
AddrState& Index::stateOf(uint32_t id) {
  addrRec& a = addrs_[id];
  if (!a.live) {
    a.live = true;
    ++liveAddrs_;
  }
  return a.st;
}

// Null for an address that is unknown, empty, or interned but not live. Unlike stateOf, this never
// brings a state to life.
AddrState* Index::liveState(std::string_view addr) {
  uint32_t id = findAddr(addr);
  if (id == kNoAddr || !addrs_[id].live) return nullptr;
  return &addrs_[id].st;
}

const AddrState* Index::liveState(std::string_view addr) const {
  // The other overload only reads, so casting away const here changes nothing.
  return const_cast<Index*>(this)->liveState(addr);
}

// Resets the state but keeps the entry in addrs_, so ids held by other slots stay valid. If the
// address turns up again it gets the same id and starts from zero.
void Index::dropState(uint32_t id) {
  addrRec& a = addrs_[id];
  if (!a.live) return;
  a.live = false;
  a.st = AddrState{};
  --liveAddrs_;
}

Index::~Index() {
  // f_ is already null after Close or a failed open, so the file is not closed twice.
  if (f_) (void)f_->Close();
}

base::Result<std::unique_ptr<Index>> OpenIndex(const std::string& dir, FileOpener open) {
  // The caller says what failed ("index: %v"); these errors name only the
  // step and the path.
  if (auto s = platform::MakeDirAll(dir, 0700); !s) return base::Fail(s.error());
  std::unique_ptr<Index> ix(new Index());
  // Must be set before replay, since every table hash depends on it; changing it later would make
  // existing slots unfindable.
  ix->salt_ = flat::ProcessSalt();
  ix->path_ = platform::JoinPath(dir, "blocks.dat");
  auto f = open ? open(ix->path_) : OpenDiskFile(ix->path_);
  if (!f) return base::Fail(f.error());
  ix->f_ = std::move(*f);
  if (auto s = ix->replay(); !s) {
    (void)ix->f_->Close();
    // Cleared so that the destructor, which runs on return, does not close the file again.
    ix->f_.reset();
    return base::Fail(s.error());
  }
  return ix;
}

// Rebuilds the tables by reading frames from offset 0 and applying each that extends the chain.
// The first one that does not is cut off together with all that follows, as later frames can only
// be found through the lengths before them. A read error is returned instead and cuts nothing off.
base::Status Index::replay() {
  std::unique_lock lock(mu_);
  std::vector<uint8_t> buf(kReadBuffer);
  uint64_t bufOff = 0;  // file offset of buf[0]
  size_t bufLen = 0;    // valid bytes in buf
  std::vector<uint8_t> big;
  uint64_t off = 0;
  std::vector<HashKey> keys;
  RecView rec;
  // Failing to get the size costs only the sizing ahead. A file of 9,000,000 bytes plans for
  // 45,000 outputs, 22,500 transactions and 10,000 blocks.
  if (auto size = f_->Size(); size) {
    // Sized from the file once, so the tables do not grow step by step
    // (roughly one unspent output per 200 bytes of file, one transaction
    // per 400, one block per kilobyte).
    uint64_t n = *size;
    auto rehashOut = [&](const utxoSlot& x) { return hashOut(x.id, x.n); };
    auto rehashTx = [&](const txSlot& x) { return hashTx(x.id); };
    utxo_.reserve(static_cast<size_t>(n / 200), rehashOut);
    txLoc_.reserve(static_cast<size_t>(n / 400), rehashTx);
    // Blocks take a kilobyte or more; at most a million are planned for
    // ahead (the vectors' untouched capacity costs no memory).
    size_t blocks = static_cast<size_t>(std::min<uint64_t>(n / 900, 1u << 20));
    metas_.reserve(blocks);
    offsets_.reserve(blocks);
    byHash_.reserve(blocks, [&](const flat::IdSlot& x) { return flat::HashText(metas_[x.id].Hash, salt_); });
  }
  // Makes at least `need` bytes from `at` available when the file has them;
  // returns how many there are (up to the buffer's size).
  auto fill = [&](uint64_t at, size_t need) -> base::Result<size_t> {
    // Serves the range from the buffer if it lies wholly inside; otherwise the buffer is refilled
    // to start at `at`. With bytes 0 to 1048575 loaded, 8 bytes at 1048570 would end at 1048578,
    // so the read starts over at 1048570.
    if (at >= bufOff && at + need <= bufOff + bufLen) return bufOff + bufLen - at;
    auto n = f_->ReadAt(buf, at);
    if (!n) return base::Fail(n.error());
    bufOff = at;
    bufLen = *n;
    return bufLen;
  };
  for (;;) {
    auto avail = fill(off, 8);
    if (!avail) return base::Fail(avail.error());
    if (*avail == 0) break;  // clean end
    // One to seven bytes are left: not even a whole frame head.
    bool damaged = *avail < 8;
    std::span<const uint8_t> frame;
    if (!damaged) {
      const uint8_t* head = buf.data() + (off - bufOff);
      uint32_t len = base::LoadLE32(head);
      // Checked before the length is used, so a damaged head cannot ask for a buffer beyond
      // kMaxFrame.
      if (len == 0 || len > kMaxFrame) {
        damaged = true;
      } else if (8 + size_t{len} <= kReadBuffer) {
        // This may refill the buffer and move bufOff, so `head` must not be used afterwards, and
        // the frame's position is worked out anew.
        auto a = fill(off, 8 + size_t{len});
        if (!a) return base::Fail(a.error());
        if (*a < 8 + size_t{len}) damaged = true;
        else frame = std::span<const uint8_t>(buf.data() + (off - bufOff), 8 + size_t{len});
      } else {
        // A frame larger than the buffer is read whole into its own vector; `buf` keeps its
        // content.
        big.resize(8 + size_t{len});
        auto n = f_->ReadAt(big, off);
        if (!n) return base::Fail(n.error());
        if (*n < big.size()) damaged = true;
        else frame = big;
      }
    }
    bool extends = false;
    if (!damaged) {
      auto payload = framePayload(frame);
      if (payload && DecodeBlockRecView(*payload, rec)) {
        // Blocks are numbered from 0 without gaps, so the number of metas is the next height.
        // Block 0 has no predecessor to compare.
        int64_t next = static_cast<int64_t>(metas_.size());
        extends = rec.Height == next && (next == 0 || rec.Prev == metas_.back().Hash) &&
                  checkRecord(rec, supply_, keys).has_value();
      }
    }
    if (!extends) {
      // Cut at the start of the bad frame, so the next Append writes directly after the last good
      // one.
      if (auto s = f_->Truncate(off); !s) return base::Fail(s.error());
      break;
    }
    // Only now is the record known to be good. offsets_ and metas_ grow together, one entry per
    // height, and readFrame depends on that.
    offsets_.push_back(off);
    apply(rec, keys);
    off += frame.size();
  }
  end_ = off;
  return base::Ok();
}

// Empties the memory side only: end_ and the file are the caller's to reset, and the salt stays.
void Index::clearTables() {
  offsets_.clear();
  metas_.clear();
  byHash_.clear();
  utxo_.clear();
  txLoc_.clear();
  addrIds_.clear();
  addrs_.clear();
  liveAddrs_ = 0;
  supply_ = 0;
}

// Gives an address one entry per transaction, holding its net change: spending 100 and getting 30
// back leaves a single -70. Looking at the last entry is enough because apply finishes one
// transaction before the next.
void Index::addHist(AddrState& st, int64_t height, const HashKey& txid, int64_t delta) {
  if (!st.Hist.empty() && st.Hist.back().Height == height && st.Hist.back().TxID == txid) {
    st.Hist.back().Delta = wadd(st.Hist.back().Delta, delta);
    return;
  }
  st.Hist.push_back(HistEntry{height, txid, delta});
}

// Takes a record that passed checkRecord, with the keys from that same call. It cannot fail or
// stop halfway, so each check has to come before it. Callers hold mu_ exclusively.
void Index::apply(const RecView& rec, const std::vector<HashKey>& keys) {
  uint64_t blockHash = flat::HashText(rec.Hash, salt_);
  byHash_.prefetch(blockHash);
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
  for (const TxRef& t : rec.Txs) {
    if (t.Coinbase) {
      uint64_t total = 0;
      for (const IORef& o : rec.Outs(t)) total += static_cast<uint64_t>(o.Value);
      m.Reward = wadd(m.Reward, static_cast<int64_t>(total));
      // The miner is the first non-empty address among the coinbase outputs.
      if (m.Miner.empty())
        for (const IORef& o : rec.Outs(t))
          if (!o.Addr.empty()) {
            m.Miner = o.Addr;
            break;
          }
    } else {
      // Inputs minus outputs; 0 when negative or out of range.
      int64_t in = 0, out = 0, fee = 0;
      bool bad = false;
      for (const IORef& i : rec.Ins(t)) bad = bad || __builtin_add_overflow(in, i.Value, &in);
      for (const IORef& o : rec.Outs(t)) bad = bad || __builtin_add_overflow(out, o.Value, &out);
      // Inputs of 500 and outputs of 480 add 20. An input whose origin is unknown has value 0 in a
      // record from Build, so the difference can fall below zero; such a transaction adds nothing.
      if (!bad && !__builtin_sub_overflow(in, out, &fee) && fee > 0) m.Fees = wadd(m.Fees, fee);
    }
  }
  // Block 0 gets a meta and a hash entry only. Its transactions, outputs and amounts stay out of
  // the tables, and Rollback makes the same exception.
  if (rec.Height != 0) {
    // The block's slots are scattered over tables far larger than the
    // caches: ask for all of them first (and intern the addresses, whose
    // history ends are asked for too), then work through them.
    std::vector<uint32_t>& ids = applyIds_;
    std::vector<uint64_t>& hs = applyHashes_;
    hs.clear();
    size_t k = 0;
    for (const TxRef& t : rec.Txs) {
      const HashKey& id = keys[k++];
      txLoc_.prefetch(hashTx(id));
      auto addr = [&](std::string_view a) {
        uint64_t h = a.empty() ? 0 : flat::HashText(a, salt_);
        if (!a.empty()) addrIds_.prefetch(h);
        // An empty address also takes a place, with hash 0, so that hs lines up with the inputs
        // and outputs in the passes below.
        hs.push_back(h);
      };
      for (const IORef& in : rec.Ins(t)) {
        utxo_.prefetch(hashOut(keys[k++], in.N));
        addr(in.Addr);
      }
      for (const IORef& o : rec.Outs(t)) {
        utxo_.prefetch(hashOut(id, o.N));
        addr(o.Addr);
      }
    }
    // All interning is done in this pass, so addrs_ does not grow while the last pass holds
    // references to states.
    ids.clear();
    size_t ai = 0;
    for (const TxRef& t : rec.Txs) {
      for (const IORef& in : rec.Ins(t)) {
        ids.push_back(in.Addr.empty() ? kNoAddr : intern(in.Addr, hs[ai]));
        ++ai;
      }
      for (const IORef& o : rec.Outs(t)) {
        ids.push_back(o.Addr.empty() ? kNoAddr : intern(o.Addr, hs[ai]));
        ++ai;
      }
    }
    for (uint32_t a : ids)
      if (a != kNoAddr && !addrs_[a].st.Hist.empty()) __builtin_prefetch(&addrs_[a].st.Hist.back());
    // Both cursors start over: k follows the keys, ai follows the address ids.
    k = 0;
    ai = 0;
    // Transactions go in block order, so an output created by one is in the table when a later one
    // in the same block spends it.
    for (const TxRef& t : rec.Txs) {
      const HashKey& id = keys[k++];
      putTx(id, rec.Height);
      for (const IORef& in : rec.Ins(t)) {
        eraseUTXO(keys[k++], in.N);
        supply_ = wsub(supply_, in.Value);
        uint32_t a = ids[ai++];
        if (a != kNoAddr) {
          AddrState& st = stateOf(a);
          st.Balance = wsub(st.Balance, in.Value);
          st.Sent = wadd(st.Sent, in.Value);
          st.UTXOs--;
          addHist(st, rec.Height, id, wsub(0, in.Value));
        }
      }
      for (const IORef& o : rec.Outs(t)) {
        // Taken before the nulldata check, since such an output has its place in ids too; skipping
        // it would shift the addresses of all outputs after it.
        uint32_t a = ids[ai++];
        if (isNulldata(o.Type)) continue;
        // Outputs without an address are stored as well, under kNoAddr, and count in the supply.
        putUTXO(id, o.N, a, o.Value);
        supply_ = wadd(supply_, o.Value);
        if (a != kNoAddr) {
          AddrState& st = stateOf(a);
          addHist(st, rec.Height, id, o.Value);
          st.Balance = wadd(st.Balance, o.Value);
          st.Received = wadd(st.Received, o.Value);
          st.UTXOs++;
        }
      }
    }
  }
  // Has to come before putHash, which reads the hash text through metas_.
  metas_.push_back(std::move(m));
  putHash(metas_.back().Hash, rec.Height, blockHash);
}

// Fills in the address and value of each input, which the node's data names only by outpoint.
// Nothing in the index changes. The lookups reflect the current tip, so the block should be the
// one that comes next; Append checks that.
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
  // Outputs created so far in this block: outpoint to (address, value).
  struct localOut {
    std::string addr;
    int64_t value = 0;
  };
  struct opKey {
    HashKey id;
    uint32_t n;
    bool operator<(const opKey& o) const { return n != o.n ? n < o.n : id < o.id; }
  };
  std::map<opKey, localOut> local;
  // Held over the whole loop, so all inputs are resolved against the same tip.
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
        // The input itself is not recorded: it names no output to spend, and its missing txid
        // would fail checkRecord.
        t.Coinbase = true;
        continue;
      }
      auto prev = parseHash(in.TxID);
      if (!prev) return base::Fail(base::Sprintf("index: bad prevout txid %q", in.TxID));
      IO io;
      io.TxID = in.TxID;
      io.N = in.Vout;
      // Outputs of this same block come first, as utxo_ only knows blocks already applied. The
      // entry is erased once spent. An input found in neither place keeps an empty address and
      // value 0.
      if (auto it = local.find(opKey{*prev, in.Vout}); it != local.end()) {
        io.Addr = std::move(it->second.addr);
        io.Value = it->second.value;
        local.erase(it);
      } else if (const utxoSlot* u = findUTXO(*prev, in.Vout)) {
        // Copied into the record, so it does not depend on the table once the lock is gone.
        io.Addr = std::string(addrText(u->addr));
        io.Value = u->value;
      }
      t.Ins.push_back(std::move(io));
    }
    for (const RPCOut& out : tx.Vout) {
      IO io;
      io.Addr = out.ScriptPubKey.Address;
      io.Value = Sat(out.Value);
      io.N = out.N;
      io.Type = out.ScriptPubKey.Type;
      // Stored before the next line moves the address out of io.
      local[opKey{*id, out.N}] = localOut{io.Addr, io.Value};
      t.Outs.push_back(std::move(io));
    }
    rec.Txs.push_back(std::move(t));
  }
  return rec;
}

// Encoding and framing happen before the lock, to keep it short. Under the lock the order is
// check, write, then apply: a failure before apply leaves the tables as they were.
base::Status Index::Append(const BlockRec& rec) {
  auto json = EncodeBlockRec(rec);
  if (!json) return base::Fail(json.error());
  // replay treats a longer frame as damage and would cut it off, so it must not be written.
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
  // The tables take the record as a replay will read it back from the file.
  if (!DecodeBlockRecView(*json, view_)) return base::Fail(ErrBadRecord);
  std::vector<HashKey> keys;
  if (auto s = checkRecord(view_, supply_, keys); !s) return s;
  if (auto s = f_->WriteAt(frame, end_); !s) {
    (void)f_->Truncate(end_);
    return base::Fail(base::Errorf("index: %w", s.error()));
  }
  offsets_.push_back(end_);
  end_ += frame.size();
  // The frame is written but not yet flushed; Sync does that, so several appends can share one
  // flush.
  dirty_ = true;
  apply(view_, keys);
  return base::Ok();
}

// A frame ends where the next begins, or at end_ for the newest. With offsets 0 and 500 and end_
// at 1300, height 0 has 500 bytes and height 1 has 800. The caller holds mu_.
base::Status Index::readFrame(int64_t height, std::vector<uint8_t>& frame) const {
  if (!f_ || height < 0 || height >= static_cast<int64_t>(offsets_.size()))
    return base::Fail(base::Sprintf("index: no block at height %d", height));
  auto h = static_cast<size_t>(height);
  uint64_t from = offsets_[h];
  uint64_t to = h + 1 < offsets_.size() ? offsets_[h + 1] : end_;
  frame.resize(to - from);
  auto n = f_->ReadAt(frame, from);
  if (!n) return base::Fail(base::Errorf("index: %w", n.error()));
  if (*n < frame.size()) return base::Fail(ErrBadRecord);
  return base::Ok();
}

// Takes no lock itself: Record and FindTx already hold it shared, and locking mu_ twice in one
// thread is not allowed.
base::Result<BlockRec> Index::readRecord(int64_t height) const {
  std::vector<uint8_t> frame;
  if (auto s = readFrame(height, frame); !s) return base::Fail(s.error());
  return decodeFrame(frame);
}

base::Result<BlockRec> Index::Record(int64_t height) const {
  std::shared_lock lock(mu_);
  return readRecord(height);
}

// Undoes the newest block and returns its height with the status; the height is -1 if there is
// none. The amounts to take back come from the record in the file, which is therefore read and
// parsed in full before any table changes.
std::pair<int64_t, base::Status> Index::Rollback() {
  std::unique_lock lock(mu_);
  if (metas_.empty()) return {-1, base::Fail("index: empty")};
  int64_t h = static_cast<int64_t>(metas_.size()) - 1;
  std::vector<uint8_t> frame;
  if (auto s = readFrame(h, frame); !s) return {h, base::Fail(s.error())};
  auto payload = framePayload(frame);
  RecView& rec = view_;
  if (!payload || !DecodeBlockRecView(*payload, rec)) return {h, base::Fail(ErrBadRecord)};
  // The ids were checked when the block came in; a record that no longer
  // parses changes nothing.
  std::vector<HashKey> keys;
  for (const TxRef& t : rec.Txs) {
    auto id = parseHash(t.ID);
    if (!id) return {h, base::Fail(ErrBadRecord)};
    keys.push_back(*id);
    for (const IORef& in : rec.Ins(t)) {
      auto prev = parseHash(in.TxID);
      if (!prev) return {h, base::Fail(ErrBadRecord)};
      keys.push_back(*prev);
    }
  }
  if (h != 0) {
    // Key positions of each transaction's own id, to walk them backwards.
    std::vector<size_t> at;
    at.reserve(rec.Txs.size());
    // Each transaction takes one key plus one per input: with 0, 2 and 1 inputs the positions are
    // 0, 1 and 4.
    for (size_t k = 0, i = 0; i < rec.Txs.size(); k += 1 + rec.Txs[i].NIn, ++i) at.push_back(k);
    // The reverse of apply's order. If a later transaction spent an output of an earlier one in
    // this block, undoing the later one puts the output back, and undoing the earlier one then
    // removes it for good.
    for (size_t ti = rec.Txs.size(); ti-- > 0;) {
      const TxRef& t = rec.Txs[ti];
      const HashKey id = keys[at[ti]];
      eraseTx(id);
      for (const IORef& o : rec.Outs(t)) {
        if (isNulldata(o.Type)) continue;
        eraseUTXO(id, o.N);
        supply_ = wsub(supply_, o.Value);
        if (AddrState* st = o.Addr.empty() ? nullptr : liveState(o.Addr)) {
          st->Balance = wsub(st->Balance, o.Value);
          st->Received = wsub(st->Received, o.Value);
          st->UTXOs--;
        }
      }
      size_t k = at[ti] + 1;
      for (const IORef& in : rec.Ins(t)) {
        // Only an output that the index knew comes back: one of an indexed
        // transaction (earlier blocks, or earlier in this one). A spend of an
        // output the index never held (a genesis output) leaves nothing.
        const HashKey& prev = keys[k++];
        if (!findTx(prev)) continue;
        putUTXO(prev, in.N, intern(in.Addr), in.Value);
        supply_ = wadd(supply_, in.Value);
        // Looked up after intern, which may add to addrs_.
        if (AddrState* st = in.Addr.empty() ? nullptr : liveState(in.Addr)) {
          st->Balance = wadd(st->Balance, in.Value);
          st->Sent = wsub(st->Sent, in.Value);
          st->UTXOs++;
        }
      }
      // Runs after all amounts of the transaction are taken back, since it tests the final
      // balance. An address named several times loses its entry once: after that, the last entry
      // belongs to another transaction. One with no history and no balance left stops being live.
      auto drop = [&](std::string_view addr) {
        if (addr.empty()) return;
        uint32_t a = findAddr(addr);
        if (a == kNoAddr || !addrs_[a].live) return;
        auto& hist = addrs_[a].st.Hist;
        if (!hist.empty() && hist.back().Height == h && hist.back().TxID == id) hist.pop_back();
        if (hist.empty() && addrs_[a].st.Balance == 0) dropState(a);
      };
      for (const IORef& in : rec.Ins(t)) drop(in.Addr);
      for (const IORef& o : rec.Outs(t)) drop(o.Addr);
    }
  }
  // Before pop_back, as the match reads the hash text from metas_.
  eraseHash(metas_.back().Hash);
  metas_.pop_back();
  uint64_t off = offsets_.back();
  offsets_.pop_back();
  // The next Append writes here, over the place of the removed frame.
  end_ = off;
  if (auto s = f_->Truncate(off); !s) return {h, base::Fail(base::Errorf("index: %w", s.error()))};
  dirty_ = true;
  return {h, base::Ok()};
}

// Leaves an open, empty index whose next block must have height 0. It flushes by itself, so there
// is nothing left for Sync.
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
  // Nothing to do when the index is closed or has not changed since the last flush.
  if (!f_ || !dirty_) return base::Ok();
  dirty_ = false;
  if (auto s = f_->Flush(); !s) return base::Fail(base::Errorf("index: %w", s.error()));
  return base::Ok();
}

// May be called again without effect. Afterwards the tables still answer queries, while whatever
// needs the file, such as Record or Append, fails.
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

// Turns the internal -1 for an unknown hash into nullopt.
std::optional<int64_t> Index::HeightOf(std::string_view hash) const {
  std::shared_lock lock(mu_);
  int64_t h = heightOf(hash);
  if (h < 0) return std::nullopt;
  return h;
}

std::vector<BlockMeta> Index::Recent(int count, int64_t start) const {
  std::shared_lock lock(mu_);
  std::vector<BlockMeta> out;
  int64_t tip = static_cast<int64_t>(metas_.size()) - 1;
  // A start below 0 or above the tip means the tip. With the tip at 10 and a count of 3, start 5
  // gives 5, 4, 3 and start 99 gives 10, 9, 8.
  if (start < 0 || start > tip) start = tip;
  for (int64_t h = start; h >= 0 && static_cast<int64_t>(out.size()) < count; --h)
    out.push_back(metas_[static_cast<size_t>(h)]);
  return out;
}

AlgoShareResult Index::AlgoShare(int window) const {
  std::shared_lock lock(mu_);
  AlgoShareResult r;
  // Looked ends below window when the chain is shorter, so shares are to be taken of Looked and
  // not of window.
  for (int64_t h = static_cast<int64_t>(metas_.size()) - 1; h >= 0 && r.Looked < window; --h) {
    r.Counts[metas_[static_cast<size_t>(h)].Algo]++;
    r.Looked++;
  }
  return r;
}

std::optional<BlockMeta> Index::LastOfAlgo(std::string_view algo, int window) const {
  std::shared_lock lock(mu_);
  int looked = 0;
  // With the tip at 100 and a window of 10, heights 100 down to 91 are searched; an older match is
  // not reported.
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
  // Counts live addresses, not all interned ones. Block 0 adds to none of the three numbers.
  return IndexStats{static_cast<int64_t>(liveAddrs_), static_cast<int64_t>(utxo_.size()),
                    static_cast<int64_t>(txLoc_.size())};
}

// The text is parsed before the lock is taken, so a malformed txid never waits for a writer.
std::optional<int64_t> Index::TxHeight(std::string_view txid) const {
  auto k = parseHash(txid);
  if (!k) return std::nullopt;
  std::shared_lock lock(mu_);
  const txSlot* t = findTx(*k);
  if (t == nullptr) return std::nullopt;
  return t->height;
}

std::optional<FoundTx> Index::FindTx(std::string_view txid) const {
  auto k = parseHash(txid);
  if (!k) return std::nullopt;
  std::shared_lock lock(mu_);
  const txSlot* found = findTx(*k);
  if (found == nullptr) return std::nullopt;
  int64_t height = found->height;
  // The table holds only the height, so the whole block is read back from the file and searched. A
  // failed read looks the same to the caller as an unknown txid.
  auto rec = readRecord(height);
  if (!rec) return std::nullopt;
  for (TxRec& t : rec->Txs)
    if (t.ID == txid) return FoundTx{std::move(t), height};
  return std::nullopt;
}

std::optional<UTXOView> Index::LookupUTXO(std::string_view txid, uint32_t n) const {
  auto k = parseHash(txid);
  if (!k) return std::nullopt;
  std::shared_lock lock(mu_);
  const utxoSlot* u = findUTXO(*k, n);
  if (u == nullptr) return std::nullopt;
  return UTXOView{std::string(addrText(u->addr)), u->value};
}

AddressPage Index::Address(std::string_view addr, int skip, int limit) const {
  std::shared_lock lock(mu_);
  AddressPage p;
  const AddrState* found = liveState(addr);
  if (found == nullptr) return p;
  const AddrState& st = *found;
  p.Known = true;
  p.Total = static_cast<int>(st.Hist.size());
  // The fields are copied one by one so that the full history, which can be long, is not copied
  // along with them.
  p.State.Balance = st.Balance;
  p.State.Received = st.Received;
  p.State.Sent = st.Sent;
  p.State.UTXOs = st.UTXOs;
  if (skip < 0) skip = 0;
  // History is stored oldest first and paged newest first. With 10 entries, skip 3 and limit 4,
  // positions 6, 5, 4 and 3 are returned, while Total stays 10.
  int64_t pos = static_cast<int64_t>(st.Hist.size()) - skip - 1;
  for (; pos >= 0 && static_cast<int>(p.State.Hist.size()) < limit; --pos)
    p.State.Hist.push_back(st.Hist[static_cast<size_t>(pos)]);
  return p;
}

std::vector<RichEntry> Index::RichList(int n) const {
  if (n <= 0) return {};
  using Cand = std::pair<int64_t, std::string_view>;
  // "a before b" in the list's order: higher balance, then lower address.
  auto before = [](const Cand& a, const Cand& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  };
  std::vector<RichEntry> out;
  {
    std::shared_lock lock(mu_);
    // A heap of the best n so far whose top is the worst of them.
    std::vector<Cand> heap;
    // Limited by the number of live addresses, so a huge n does not reserve memory it cannot fill.
    heap.reserve(static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(liveAddrs_))));
    for (const addrRec& a : addrs_) {
      const AddrState& st = a.st;
      if (!a.live || st.Balance <= 0) continue;
      Cand c{st.Balance, a.text()};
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
    // The candidates are views into addrs_, so the addresses are copied while the lock is still
    // held.
    for (const Cand& c : heap) out.push_back(RichEntry{std::string(c.second), c.first});
  }
  // A heap is only partly ordered, so the result needs a real sort; it works on copies and runs
  // without the lock. The address breaks ties, which makes the order the same on each call.
  std::sort(out.begin(), out.end(), [](const RichEntry& a, const RichEntry& b) {
    if (a.Balance != b.Balance) return a.Balance > b.Balance;
    return a.Address < b.Address;
  });
  return out;
}

}  // namespace quarlex::explorer
