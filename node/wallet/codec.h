#pragma once
// JSON forms of the wallet's two files: the wallet file (pretty-printed with
// two-space indentation, keys in a fixed order) and the history records
// (compact).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "node/wallet/crypt.h"
#include "node/wallet/history.h"

namespace quarlex::wallet {

// The content of "wallet.dat". Members missing from the file stay at their
// zero value.
struct fileData {
  int64_t version = 0;
  std::string network;
  std::string seed;  // wiped by the owner after use
  std::optional<cryptedSeed> crypted;
  uint32_t next = 0;
  std::vector<std::string> pubkeys;
  std::vector<uint32_t> change;
  std::map<std::string, std::string> labels;

  ~fileData();
};

std::string encodeFile(const fileData& d);
// The decoder's error on malformed JSON or a member of the wrong type.
base::Result<fileData> decodeFile(base::ByteView bytes);

std::string encodeRec(const histRec& r);
base::Result<histRec> decodeRec(base::ByteView bytes);

// A record read in place: the texts point into the payload.
struct histRecView {
  std::string_view k, raw, b;
  int64_t h = 0, bt = 0, rt = 0;
  bool me = false;
};
// Reads a record in exactly the form encodeRec writes; false for any other
// form (which decodeRec still reads).
bool decodeRecFast(base::ByteView bytes, histRecView& out);
// decodeRec without the quick reader.
base::Result<histRec> decodeRecJSON(base::ByteView bytes);

}  // namespace quarlex::wallet
