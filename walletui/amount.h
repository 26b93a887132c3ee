#pragma once
// Amounts as people type them, as the node writes them, and as base units
// (100,000,000 to one QLX); every conversion is exact. Also the local list of
// receiving addresses made through this wallet, with their creation times.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/json/json.h"

namespace quarlex::walletui {

inline const base::Error ErrInvalidAmount = base::Error::Fixed("invalid amount");

// The largest amount a person may enter: the main network's supply cap.
inline constexpr int64_t kMaxAmount = 2'102'400'000'000'000;

// A typed amount in QLX: blanks, no-break spaces and underscores as digit
// grouping, a decimal comma or point, at most eight decimals, at most the
// supply cap. Errors are ErrInvalidAmount or one of its two refinements.
base::Result<int64_t> ParseAmount(std::string_view text);

// "%s%d.%08d": a sign for negative amounts, whole coins, eight decimals.
std::string FormatSat(int64_t units);

// Base units of a value from a node answer (a number kept as its decimal
// text, or a text); 0 when absent, of another kind or not a valid amount.
int64_t numToSat(const json::Value* v);

// Removes Unicode white space at both ends of a UTF-8 text.
std::string_view TrimSpace(std::string_view s);
// Whether the code point is Unicode white space.
bool IsSpace(char32_t c);

// The local address list: address -> creation time (Unix seconds), kept in a
// small JSON file rewritten whole through a temporary file.
class addrBook {
 public:
  // Never fails: a missing, unreadable or malformed file gives an empty
  // list; an empty path keeps the list in memory only.
  static std::unique_ptr<addrBook> loadAddrBook(std::string path);

  // Records the address with the current time unless it is known.
  void add(const std::string& address);
  // A copy of the table.
  std::map<std::string, int64_t> all() const;

  // The file form of a table (sorted keys, one per line).
  static std::string fileBytes(const std::map<std::string, int64_t>& table);

 private:
  std::string path_;
  mutable std::mutex mu_;
  std::map<std::string, int64_t> table_;
};

}  // namespace quarlex::walletui
