#pragma once
// The explorer's own copy of the chain: the append-only file "blocks.dat" of
// framed block records (4-byte little-endian length, 4-byte CRC-32 of the
// payload, the record's compact JSON), one per height from 0 to the indexed
// tip, and the tables rebuilt from it at every start: block summaries, hash to
// height, unspent outputs, transaction id to height, per-address totals and
// history, and the circulating supply.
//
// One read-write lock guards everything. The sync task is the only writer;
// request handlers only query, and every query returns a copy.

#include <array>
#include <cstring>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "explorer/blockrec.h"
#include "explorer/flat_table.h"
#include "explorer/records.h"
#include "internal/base/error.h"

namespace quarlex::explorer {

inline constexpr uint32_t kMaxFrame = 67'108'864;  // 64 MiB

// Exactly 64 hex digits of either case; anything else is not a hash.
std::optional<HashKey> parseHash(std::string_view text);

struct BlockMeta {
  int64_t Height = 0;
  std::string Hash;
  int64_t Time = 0;
  std::string Algo;
  bool Aux = false;
  std::string Tag;
  int NTx = 0;
  int64_t Size = 0;
  double Difficulty = 0;
  int64_t Reward = 0;  // all outputs of the coinbase
  int64_t Fees = 0;    // fees of the other transactions
  std::string Miner;   // first coinbase output with an address
  bool operator==(const BlockMeta&) const = default;
};

struct HistEntry {
  int64_t Height = 0;
  HashKey TxID{};
  int64_t Delta = 0;
  bool operator==(const HistEntry&) const = default;
};

struct AddrState {
  int64_t Balance = 0;
  int64_t Received = 0;
  int64_t Sent = 0;
  int UTXOs = 0;
  std::vector<HistEntry> Hist;
  bool operator==(const AddrState&) const = default;
};

struct IndexStats {
  int64_t Addresses = 0;
  int64_t UTXOs = 0;
  int64_t Txs = 0;
  bool operator==(const IndexStats&) const = default;
};

struct AlgoShareResult {
  std::map<std::string, int> Counts;
  int Looked = 0;
};

struct FoundTx {
  TxRec Tx;
  int64_t Height = 0;
};

struct UTXOView {
  std::string Addr;
  int64_t Value = 0;
};

struct AddressPage {
  AddrState State;  // Hist holds one page, newest first
  int Total = 0;    // full history length
  bool Known = false;
};

struct RichEntry {
  std::string Address;
  int64_t Balance = 0;
  bool operator==(const RichEntry&) const = default;
};

// The file under the index: positioned reads and writes, so that readers
// never disturb the writer.
class IndexFile {
 public:
  virtual ~IndexFile() = default;
  // Reads up to buf.size() bytes at off; fewer only where the file ends.
  virtual base::Result<size_t> ReadAt(std::span<uint8_t> buf, uint64_t off) = 0;
  // Writes all of data at off.
  virtual base::Status WriteAt(std::span<const uint8_t> data, uint64_t off) = 0;
  virtual base::Status Truncate(uint64_t size) = 0;
  virtual base::Status Flush() = 0;
  // The file's length (a hint for sizing the tables before a replay).
  virtual base::Result<uint64_t> Size() = 0;
  virtual base::Status Close() = 0;
};
using FileOpener = std::function<base::Result<std::unique_ptr<IndexFile>>(const std::string& path)>;
// Opens or creates a file for reading and writing, owner-only (0600).
base::Result<std::unique_ptr<IndexFile>> OpenDiskFile(const std::string& path);

class Index {
 public:
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // ---- Maintenance ----

  // The record of a node block and its decoded transactions; inputs are
  // resolved from this block's earlier outputs, then from the unspent outputs.
  // Changes nothing.
  base::Result<BlockRec> Build(const RPCBlock& block, const std::vector<RPCTx>& txs) const;
  base::Status Append(const BlockRec& rec);
  // Removes the tip block: (height removed, status).
  std::pair<int64_t, base::Status> Rollback();
  base::Status Wipe();
  base::Status Sync();
  base::Status Close();

  // ---- Queries ----

  int64_t Height() const;
  std::optional<BlockMeta> Tip() const;
  std::optional<BlockMeta> Meta(int64_t height) const;
  std::optional<int64_t> HeightOf(std::string_view hash) const;
  std::vector<BlockMeta> Recent(int count, int64_t start) const;
  AlgoShareResult AlgoShare(int window) const;
  std::optional<BlockMeta> LastOfAlgo(std::string_view algo, int window) const;
  int64_t Supply() const;
  IndexStats Stats() const;
  base::Result<BlockRec> Record(int64_t height) const;
  std::optional<int64_t> TxHeight(std::string_view txid) const;
  std::optional<FoundTx> FindTx(std::string_view txid) const;
  std::optional<UTXOView> LookupUTXO(std::string_view txid, uint32_t n) const;
  AddressPage Address(std::string_view addr, int skip, int limit) const;
  std::vector<RichEntry> RichList(int n) const;

  const std::string& Path() const { return path_; }

 private:
  friend base::Result<std::unique_ptr<Index>> OpenIndex(const std::string& dir, FileOpener open);
  Index() = default;

  static constexpr uint32_t kNoAddr = UINT32_MAX;
  // Flat-table slots. An unspent output names its address by its interned
  // id; the block-hash table holds heights and compares against the metas.
  // Values and heights are never negative in the tables: -1 marks a
  // free slot.
  struct utxoSlot {
    HashKey id{};
    uint32_t n = 0;
    uint32_t addr = kNoAddr;
    int64_t value = -1;
    bool used() const { return value >= 0; }
  };
  struct txSlot {
    HashKey id{};
    int64_t height = -1;
    bool used() const { return height >= 0; }
  };

  base::Status replay();
  base::Result<BlockRec> readRecord(int64_t height) const;  // mu_ held
  // The frame bytes of a height (mu_ held).
  base::Status readFrame(int64_t height, std::vector<uint8_t>& frame) const;
  // `keys` holds the parsed ids of checkRecord: per transaction its own id
  // and then those of its inputs.
  void apply(const RecView& rec, const std::vector<HashKey>& keys);  // mu_ held exclusively
  static void addHist(AddrState& st, int64_t height, const HashKey& txid, int64_t delta);
  void clearTables();

  // ---- Tables (mu_ held) ----
  uint64_t hashOut(const HashKey& id, uint32_t n) const;
  uint64_t hashTx(const HashKey& id) const;
  const utxoSlot* findUTXO(const HashKey& id, uint32_t n) const;
  void putUTXO(const HashKey& id, uint32_t n, uint32_t addr, int64_t value);
  void eraseUTXO(const HashKey& id, uint32_t n);
  const txSlot* findTx(const HashKey& id) const;
  void putTx(const HashKey& id, int64_t height);
  void eraseTx(const HashKey& id);
  int64_t heightOf(std::string_view hash) const;  // -1 when absent
  void putHash(std::string_view hash, int64_t height);
  void putHash(std::string_view hash, int64_t height, uint64_t h);  // h: its HashText
  void eraseHash(std::string_view hash);
  // The interned id of an address text (kNoAddr for the empty text).
  uint32_t intern(std::string_view addr);
  uint32_t intern(std::string_view addr, uint64_t h);  // a non-empty text and its HashText
  uint32_t findAddr(std::string_view addr) const;  // kNoAddr when never seen
  // The state of a known address, created (empty) when it is not.
  AddrState& stateOf(uint32_t id);
  // The state of a known address, or null.
  AddrState* liveState(std::string_view addr);
  const AddrState* liveState(std::string_view addr) const;
  void dropState(uint32_t id);
  std::string_view addrText(uint32_t id) const {
    return id == kNoAddr ? std::string_view() : addrs_[id].text();
  }

  mutable std::shared_mutex mu_;
  std::string path_;
  std::unique_ptr<IndexFile> f_;
  std::vector<uint64_t> offsets_;
  uint64_t end_ = 0;
  std::vector<BlockMeta> metas_;
  uint64_t salt_ = 0;
  flat::Table<flat::IdSlot> byHash_;  // heights, keyed by the hash text of their meta
  flat::Table<utxoSlot> utxo_;
  flat::Table<txSlot> txLoc_;
  // Interned addresses: the text, its state and whether the state exists
  // (an address keeps its id after its state is dropped).
  struct addrRec {
    AddrState st;
    bool live = false;
    // The text, inline when short (every address is), so that the compare
    // of a lookup brings the state into the cache with it.
    uint8_t n = 0;  // inline length, or kLong
    char inl[46];
    std::string longText;
    static constexpr uint8_t kLong = 255;
    explicit addrRec(std::string_view t) {
      if (t.size() <= sizeof inl) {
        n = static_cast<uint8_t>(t.size());
        std::memcpy(inl, t.data(), t.size());
      } else {
        n = kLong;
        longText = std::string(t);
      }
    }
    std::string_view text() const { return n == kLong ? std::string_view(longText) : std::string_view(inl, n); }
  };
  flat::Table<flat::IdSlot> addrIds_;  // ids, keyed by the text of their record
  std::vector<addrRec> addrs_;
  size_t liveAddrs_ = 0;
  int64_t supply_ = 0;
  bool dirty_ = false;
  RecView view_;  // reused by Append and Rollback (mu_ held exclusively)
  std::vector<uint32_t> applyIds_;  // scratch of apply
  std::vector<uint64_t> applyHashes_;
};

// Opens (creating owner-only) the directory and its "blocks.dat" and replays
// the file. A damaged or non-extending tail is cut off; a read error of the
// file fails the open and leaves the file as it was.
base::Result<std::unique_ptr<Index>> OpenIndex(const std::string& dir, FileOpener open = {});

}  // namespace quarlex::explorer
