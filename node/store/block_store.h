#pragma once
// The block store: serialized blocks in numbered data files, undo records in
// numbered undo files, and one metadata record per change in the append-only
// log blockindex.dat. Reads go by block hash. One lock guards everything.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/types/block.h"
#include "core/types/hash.h"
#include "core/types/header.h"
#include "core/types/salted_hash.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "node/store/file.h"

namespace quarlex::store {

inline const base::Error ErrNotFound = base::Error::Fixed("store: not found");
inline const base::Error ErrPruned = base::Error::Fixed("store: block data pruned");
inline const base::Error ErrLegacyFormat = base::Error::Fixed("store: legacy blocks.dat format");
inline const base::Error ErrClosed = base::Error::Fixed("store: closed");

// Flags of BlockMeta::Status.
inline constexpr uint8_t StatusData = 1;
inline constexpr uint8_t StatusUndo = 2;
inline constexpr uint8_t StatusInvalid = 4;
inline constexpr uint8_t StatusPruned = 8;
// The block is connected to the unspent-output set: PutUndo sets it, the
// chain clears it when it disconnects the block. Logs written before the flag
// existed carry it on no record; code that predates it keeps it as it finds
// it.
inline constexpr uint8_t StatusApplied = 16;

// "QLX1", the magic of every payload record.
inline constexpr uint32_t PayloadMagic = 0x31584C51;
inline constexpr size_t PayloadHeaderSize = 8;
inline constexpr size_t MetaRecordSize = 238;
inline constexpr uint8_t MetaRecordKind = 0x49;
inline constexpr int64_t DefaultMaxFileSize = 134217728;
// Largest end of a record that a 32-bit offset can describe.
inline constexpr uint64_t MaxFileOffset = 0xFFFFFFFF;

// The place of one payload record.
struct Pos {
  uint32_t File = 0;
  uint32_t Off = 0;  // offset of the record's magic
  uint32_t Len = 0;  // payload length; the record takes Len + 8 bytes
  uint32_t CRC = 0;  // CRC-32 (IEEE) of the payload

  friend bool operator==(const Pos&, const Pos&) = default;
};

// What the store knows of one block.
struct BlockMeta {
  types::Hash Hash{};
  types::Header Header;
  int64_t Height = 0;
  uint8_t Status = 0;
  Pos Data;
  Pos Undo;
  // Parent-chain fields of a merge-mined block, kept opaque for the chain
  // manager; zero (and ParentHeight -1) for other blocks.
  std::array<uint8_t, 8> ParentTag{};
  types::Hash ParentHash{};
  types::Hash ParentPrev{};
  int64_t ParentHeight = -1;

  bool Has(uint8_t flag) const { return (Status & flag) != 0; }

  friend bool operator==(const BlockMeta&, const BlockMeta&) = default;
};

// The 238-byte log record of m, ending in the CRC-32 of the bytes before it.
std::array<uint8_t, MetaRecordSize> EncodeMeta(const BlockMeta& m);
// A record is accepted only when it is 238 bytes long, starts with 0x49 and
// its checksum matches.
std::optional<BlockMeta> DecodeMeta(base::ByteView rec);

struct Options {
  int64_t MaxFileSize = 0;  // <= 0: 128 MiB; at most 4,294,967,295
  bool NoSync = false;      // skip the flushes of payloads and log records
};

// What the opening found when the log could not explain the data files.
struct RecoveryReport {
  // Every data file was read because the log had lost records (it held
  // none, a record was damaged, or a stored block's parent had no record).
  bool FullScan = false;
  // Data files read (wholly or past their logged end) and the blocks they
  // held.
  int FilesScanned = 0;
  int BlocksFound = 0;
  // Blocks whose record was rebuilt from their payload.
  int Recovered = 0;
};

class MetaTable;

struct PruneResult {
  int Removed = 0;  // data files removed, also when Err is set
  base::Status Err;
};

class BlockStore {
 public:
  BlockStore(const BlockStore&) = delete;
  BlockStore& operator=(const BlockStore&) = delete;
  // Closes the files without reporting errors; call Close to see them.
  ~BlockStore();

  // Stores the block's payload and a new record built from tmpl (its Height,
  // Undo and parent fields). Does nothing for a block already stored and not
  // pruned.
  base::Status PutBlock(const types::Block& block, const BlockMeta& tmpl);
  // Stores the undo record of a stored block and records it as applied.
  base::Status PutUndo(const types::Hash& hash, base::ByteView undo);
  // Records the block as applied or no longer applied (StatusApplied);
  // nothing is written when the record says so already.
  base::Status SetApplied(const types::Hash& hash, bool applied);
  // Forgets the block's stored data (and undo record) after its bytes were
  // found unreadable; the record stays, so the block can be stored again.
  base::Status ForgetData(const types::Hash& hash);
  // Forgets the block's undo record after its bytes were found unreadable.
  base::Status ForgetUndo(const types::Hash& hash);
  // Replaces the parent-chain fields of a stored block's record.
  base::Status SetParentFields(const types::Hash& hash, const BlockMeta& fields);
  // Records the block as invalid, creating a record from header and height
  // when it has none.
  base::Status MarkInvalid(const types::Hash& hash, const std::optional<types::Header>& header,
                           int64_t height);

  // The record has the data flag (also when pruned).
  bool HasBlock(const types::Hash& hash) const;
  std::optional<BlockMeta> Meta(const types::Hash& hash) const;
  // All records, by Height, ties by Hash bytes.
  std::vector<BlockMeta> Index() const;

  base::Result<types::Block> GetBlock(const types::Hash& hash) const;
  // The serialized block, its magic, length and checksum verified.
  base::Result<base::Bytes> GetBlockBytes(const types::Hash& hash) const;
  // len bytes of the serialized block from off, unverified.
  base::Result<base::Bytes> ReadBlockRange(const types::Hash& hash, uint32_t off,
                                           uint32_t len) const;
  base::Result<base::Bytes> GetUndo(const types::Hash& hash) const;

  // Used lengths of all data and undo files.
  int64_t DiskUsage() const;
  // Highest pruned height, -1 when nothing is pruned.
  int64_t PruneHeight() const;
  std::string String() const;
  // What the opening rebuilt from the data files.
  RecoveryReport Recovery() const;

  // Removes the oldest data files (never the current one, never one holding a
  // block at or above heightLimit) until usage is at most target.
  PruneResult Prune(int64_t target, int64_t heightLimit);
  // While deferred, writes that would flush to disk leave their files to the
  // next Flush instead, so that a group of blocks costs one flush per file.
  void DeferFlushes(bool defer);
  // Flushes the payload files written since the last flush, then the log.
  base::Status Flush();
  // Writes wait for a Flush.
  bool Unflushed() const;

  // Flushes what waits, then closes every file; errors are joined. A second
  // Close succeeds.
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<BlockStore>> OpenBlockStoreOpts(const std::string& dir,
                                                                      Options opt);
  struct FileRec {
    uint64_t blkEnd = 0;
    uint64_t revEnd = 0;
    int64_t maxHeight = -1;
  };
  enum class Kind { Blk, Rev };

  BlockStore(std::string dir, Options opt);

  base::Status recover();
  struct foundBlock {
    Pos pos;
    types::Header header;
    types::Hash hash;
  };
  // Reads the data file from `from` to `size` and lists the blocks held by
  // its framed records; returns the end of the last one (or `from`).
  base::Result<uint64_t> scanData(uint32_t num, uint64_t from, uint64_t size,
                                  std::vector<foundBlock>& out);
  // The end of the last whole framed record of the undo file after `from`.
  base::Result<uint64_t> scanUndo(uint32_t num, uint64_t from, uint64_t size);
  base::Status compactLocked();
  std::vector<BlockMeta> sortedLocked() const;
  static std::string baseName(Kind kind, uint32_t num);
  std::string fileName(Kind kind, uint32_t num) const;
  base::Result<File*> handle(Kind kind, uint32_t num) const;
  FileRec& fi(uint32_t num) { return files_[num]; }
  // Writes the record (whose first 8 bytes it fills in) at *end of the file.
  base::Result<Pos> appendPayload(Kind kind, uint32_t num, uint64_t* end, base::Bytes& record);
  base::Status writeMeta(const BlockMeta& m, bool sync);
  base::Result<BlockMeta> lookup(const types::Hash& hash) const;
  base::Result<base::Bytes> readPos(Kind kind, const Pos& pos) const;
  base::Status closeLocked();
  base::Status flushLocked();

  mutable std::mutex mu_;
  std::string dir_;
  std::string bdir_;
  Options opt_;
  File idx_;
  uint64_t idxEnd_ = 0;  // the log's length; the next record goes here
  uint64_t nrec_ = 0;
  // The latest record of every block.
  std::unique_ptr<MetaTable> meta_;
  std::map<uint32_t, FileRec> files_;
  mutable std::unordered_map<std::string, File> handles_;
  uint32_t cur_ = 0;
  int64_t pruned_ = -1;
  bool closed_ = false;
  RecoveryReport report_;
  // Deferred flushes: the payload files and whether the log wait for one.
  bool defer_ = false;
  std::set<std::string> dirty_;
  bool logDirty_ = false;
};

// Opens (creating when missing) the store in the chain directory and brings
// it back to a consistent state after a crash.
base::Result<std::unique_ptr<BlockStore>> OpenBlockStoreOpts(const std::string& dir, Options opt);

// Reads a data or undo file name, "blk%05d.dat" or "rev%05d.dat" with five or
// more digits, into its number. `prefix` is "blk" or "rev".
std::optional<uint32_t> ParseFileNumber(const std::string& name, const char* prefix);

}  // namespace quarlex::store
