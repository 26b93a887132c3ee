#pragma once
// The wallet's history log "wallettx.dat": an append-only file of framed
// records (length and CRC-32, both little-endian, then a compact JSON
// payload). A "tx" record carries the newest state of one wallet
// transaction, a "tip" record the last block the wallet followed. The log
// is replayed into memory at open; a torn or damaged tail is cut off, and a
// log that grew far beyond its content is rewritten compactly.
//
// The history has no lock of its own: the wallet calls it under its lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/types/hash.h"
#include "core/types/tx.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "node/chain/logger.h"
#include "node/store/file.h"

namespace quarlex::wallet {

// Largest payload of one record.
inline constexpr uint32_t MaxHistRecord = 4'194'304;

// One wallet transaction.
struct wtx {
  std::shared_ptr<const types::Tx> tx;
  types::Hash id{};
  types::Hash block{};  // all zero while unconfirmed
  int64_t height = 0;
  int64_t blockTime = 0;
  int64_t received = 0;
  bool fromMe = false;

  bool confirmed() const { return !block.IsZero(); }
};

// A record's payload. Empty, zero and false members are left out when it
// is written.
struct histRec {
  std::string k;
  std::string id;   // written, never read
  std::string raw;  // hexadecimal of the serialized transaction
  std::string b;    // hexadecimal of a block hash in internal byte order
  int64_t h = 0;
  int64_t bt = 0;
  int64_t rt = 0;
  bool me = false;
};

class history {
 public:
  history() = default;
  history(history&&) = default;
  history& operator=(history&&) = default;

  // Opens (creating it when missing) and replays the log at path. Records
  // with a good frame that do not apply are skipped and logged.
  static base::Result<history> openHistory(const std::string& path, chain::Logger* log);

  // Appends the records in one write; flushed to disk when sync. A failed
  // append is cut back off the file.
  base::Status write(const std::vector<histRec>& records, bool sync);
  // The transactions in history order: confirmed ones first by height, then
  // by time received, then by id bytes.
  std::vector<const wtx*> sorted() const;
  base::Status close();
  bool isOpen() const { return f_.IsOpen(); }

  histRec rec(const wtx& w) const;
  histRec tipRec() const;
  static base::Bytes frame(const histRec& r);
  // Takes a record into memory; false (with the reason) when it does not apply.
  base::Status apply(const histRec& r);
  base::Status applyParts(std::string_view k, std::string_view raw, std::string_view b, int64_t h,
                          int64_t bt, int64_t rt, bool me);
  static std::optional<types::Hash> decodeHash(std::string_view text);
  base::Status compact();

  std::unordered_map<types::Hash, wtx> txs;
  types::Hash tip{};
  int64_t tipH = -1;
  int64_t nrec = 0;
  std::unordered_map<types::OutPoint, int64_t> ours;
  // Transactions whose newest state has not reached the file (an append
  // failed); the next append that succeeds writes them again.
  std::unordered_set<types::Hash> dirty;
  // The file's tip lags the one in memory: a tip record failed to go out.
  // Until an append succeeds, the last tip record in the file is the last
  // block fully recorded, and the catch-up at open starts after it.
  bool behind = false;

 private:
  base::Status reopen();

  std::string path_;
  store::File f_;
  uint64_t end_ = 0;  // length of the file, where the next append goes
};

}  // namespace quarlex::wallet
