#pragma once
// The block records of the explorer's index file and their compact JSON form.
// Keys are short and written in a fixed order; empty, false and zero fields
// marked "omitted" are left out. The decoder reads exactly this schema (keys
// in any order, unknown keys skipped, null as the zero value) and nothing
// looser: anything else is a bad record.

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarlex::explorer {

// A frame or record of the index file that does not decode.
inline const base::Error ErrBadRecord = base::Error::Fixed("index: bad record");

// One input or output of an indexed transaction.
struct IO {
  std::string Addr;  // "a", omitted when empty
  int64_t Value = 0;  // "v", always written
  std::string TxID;   // "t", inputs only, omitted when empty
  uint32_t N = 0;     // "n", always written
  std::string Type;   // "y", outputs only, omitted when empty
  bool operator==(const IO&) const = default;
};

struct TxRec {
  std::string ID;         // "id"
  bool Coinbase = false;  // "cb", omitted when false
  int64_t Size = 0;       // "s", omitted when 0
  std::vector<IO> Ins;    // "i", omitted when empty
  std::vector<IO> Outs;   // "o", omitted when empty

  // Inputs minus outputs, 0 for a coinbase or when negative (or when a sum
  // leaves the 64-bit range).
  int64_t Fee() const;
  // Sum of the outputs (wrapping is impossible for records the index accepts).
  int64_t OutTotal() const;
  bool operator==(const TxRec&) const = default;
};

struct BlockRec {
  int64_t Height = 0;      // "h"
  std::string Hash;        // "hash"
  std::string Prev;        // "prev", omitted
  int64_t Time = 0;        // "time"
  std::string Algo;        // "algo"
  bool Aux = false;        // "aux", omitted
  std::string Tag;         // "tag", omitted
  int64_t ParentH = 0;     // "ph", omitted
  std::string ParentHash;  // "phash", omitted
  int64_t Size = 0;        // "size"
  double Difficulty = 0;   // "diff"
  std::vector<TxRec> Txs;  // "txs"
  bool operator==(const BlockRec&) const = default;
};

// Compact JSON of the record. Fails only for a difficulty that JSON cannot
// carry (not finite).
base::Result<std::string> EncodeBlockRec(const BlockRec& rec);
// Decodes one record; any deviation from the schema fails with ErrBadRecord.
base::Result<BlockRec> DecodeBlockRec(std::string_view json);

// A record decoded in place: texts point into the frame's bytes (or, for
// the rare text with escapes, into the view's own scratch), and every
// transaction's inputs and outputs are ranges of one flat list. A view
// is valid while both the frame and the view are; one view is reused for
// every frame of a replay, so decoding allocates nothing once warm.
struct IORef {
  std::string_view Addr;
  int64_t Value = 0;
  std::string_view TxID;
  uint32_t N = 0;
  std::string_view Type;
};

struct TxRef {
  std::string_view ID;
  bool Coinbase = false;
  int64_t Size = 0;
  uint32_t In0 = 0, NIn = 0, Out0 = 0, NOut = 0;  // ranges of RecView::IOs
};

struct RecView {
  int64_t Height = 0;
  std::string_view Hash, Prev;
  int64_t Time = 0;
  std::string_view Algo;
  bool Aux = false;
  std::string_view Tag;
  int64_t ParentH = 0;
  std::string_view ParentHash;
  int64_t Size = 0;
  double Difficulty = 0;
  std::vector<TxRef> Txs;
  std::vector<IORef> IOs;
  std::deque<std::string> Scratch;  // decoded texts that held escapes

  std::span<const IORef> Ins(const TxRef& t) const { return {IOs.data() + t.In0, t.NIn}; }
  std::span<const IORef> Outs(const TxRef& t) const { return {IOs.data() + t.Out0, t.NOut}; }
  // An owning copy.
  BlockRec Materialize() const;
};

// Decodes one record in place into `out` (cleared first); false for exactly
// the texts that DecodeBlockRec refuses.
bool DecodeBlockRecView(std::string_view json, RecView& out);

// Appends a JSON string literal (quotes and escapes) of valid UTF-8 text;
// invalid bytes become U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace quarlex::explorer
