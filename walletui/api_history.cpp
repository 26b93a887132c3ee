// The transaction history: pages of the node's history rows, filtered by
// kind and by a search text whatever its case, and one transaction in full.
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "walletui/api_internal.h"
#include "walletui/server.h"

namespace quarlex::walletui {

using json::Node;

namespace {

// Picks the shortest UTF-8 form that holds the code point, top bits first, then six bits per
// continuation byte. U+00E9 takes the second branch: 0xC0 | 3 gives 0xC3, 0x80 | 0x29 gives 0xA9.
// The value is not checked for surrogates or an upper limit.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The C library's Unicode case mapping, from a UTF-8 locale of its own so
// that the process's locale (the "C" locale, ASCII only) does not matter.
// Without such a locale the mapping falls back to ASCII.
locale_t caseLocale() {
  // The lookup runs once, on the first call, and its result is kept for the life of the process,
  // including a null one. The locale is never freed, so callers must not free it either.
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
      if (locale_t l = newlocale(LC_CTYPE_MASK, name, locale_t(nullptr))) return l;
    return locale_t(nullptr);
  }();
  return loc;
}

}  // namespace

// Both sides of a comparison have to pass through here, as the search text and the row fields do
// in handleTransactions. The result can differ in byte length from the input, so offsets into one
// do not apply to the other.
std::string foldCase(std::string_view s) {
  const locale_t loc = caseLocale();
  std::string out;
  out.reserve(s.size());
  for (auto [c, off] : runes(s)) {
    (void)off;
    char32_t f = c;
    if (loc != nullptr) {
      // Upper, then lower: "ς" and "σ" meet at "σ", "ſ" and "s" at "s".
      f = static_cast<char32_t>(towlower_l(towupper_l(static_cast<wint_t>(c), loc), loc));
    } else if (c >= 'A' && c <= 'Z') {
      f = c - 'A' + 'a';
    }
    appendUTF8(out, f);
  }
  return out;
}

// Upper and lower case digits both pass. The cast matters because isxdigit is undefined for
// negative char values.
bool isHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

json::Node normTx(const json::Value& row) {
  Node n = Node::Record();
  n.Set("txid", Node::String(str(key(row, "txid"))));
  n.Set("category", Node::String(str(key(row, "category"))));
  n.Set("amount", Node::String(FormatSat(numToSat(key(row, "amount")))));
  // Fee, label, blockheight and blockhash are left out of the record when the row has nothing to
  // show for them, so a reader must expect them to be absent. A height of 0 counts as nothing.
  if (key(row, "fee") != nullptr) n.Set("fee", Node::String(FormatSat(numToSat(key(row, "fee")))));
  n.Set("confirmations", Node::Int(num(key(row, "confirmations"))));
  n.Set("time", Node::Int(num(key(row, "time"))));
  n.Set("address", Node::String(str(key(row, "address"))));
  if (std::string l = str(key(row, "label")); !l.empty()) n.Set("label", Node::String(l));
  n.Set("vout", Node::Int(num(key(row, "vout"))));
  if (int64_t h = num(key(row, "blockheight")); h != 0) n.Set("blockheight", Node::Int(h));
  if (std::string h = str(key(row, "blockhash")); !h.empty()) n.Set("blockhash", Node::String(h));
  n.Set("trusted", Node::Bool(boolean(key(row, "trusted"))));
  return n;
}

// "mined" spans three of the node's categories, and "pending" goes by zero confirmations whatever
// the category. Any other filter is compared literally, so "immature" finds just those rows and an
// unknown word finds none.
bool matchCategory(const json::Value& row, std::string_view filter) {
  const std::string cat = str(key(row, "category"));
  if (filter.empty() || filter == "all") return true;
  if (filter == "sent") return cat == "send";
  if (filter == "received") return cat == "receive";
  if (filter == "mined") return cat == "generate" || cat == "immature" || cat == "orphan";
  if (filter == "pending") return num(key(row, "confirmations")) == 0;
  return cat == filter;
}

// ---- history ----

void Server::handleTransactions(const http::Request& r, http::Response& w) {
  auto q = parseQuery(r.query);
  // The whole value must be a number: an empty value, "12x" or one too large for int64 all give 0,
  // which the range checks below then handle.
  auto intParam = [&](const std::string& k) -> int64_t {
    std::string v = queryValue(q, k);
    int64_t x = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
    return ec == std::errc() && p == v.data() + v.size() ? x : 0;
  };
  int64_t count = intParam("count"), skip = intParam("skip");
  // Out-of-range values fall back to the default instead of being clamped: a count of 500 gives
  // 25, not 200.
  if (count < 1 || count > 200) count = 25;
  if (skip < 0 || skip > 10'000'000) skip = 0;
  const std::string category = queryValue(q, "category");
  std::string search(TrimSpace(queryValue(q, "q")));
  if (search.size() > 128) {
    // Cut at a code-point boundary within 128 bytes.
    auto rs = runes(search);
    size_t cut = 0;
    // A code point ends where the next one starts. With 127 ASCII bytes followed by a two-byte
    // letter, the letter ends at 129, so the cut stays at 127.
    for (size_t i = 0; i < rs.size(); ++i) {
      size_t end = i + 1 < rs.size() ? rs[i + 1].second : search.size();
      if (end > 128) break;
      cut = end;
    }
    search.resize(cut);
  }
  search = foldCase(search);

  Node items = Node::Array();
  bool more = false;
  const bool filtered = !(category.empty() || category == "all") || !search.empty();
  int64_t scanned = 0;
  if (!filtered) {
    json::Document lt;
    // One row more than the page is requested, purely to learn whether older ones exist.
    if (auto st = rpc("listtransactions", {Node::String("*"), Node::Int(count + 1), Node::Int(skip)}, &lt); !st)
      return fail(w, st.error());
    if (lt.Root().IsArray()) {
      auto rows = lt.Root().Items();
      size_t start = 0;
      // The rows come oldest first, so the surplus one is at the front. For a count of 25 and 26
      // rows, row 0 is dropped and rows 25 down to 1 are pushed, newest first.
      if (static_cast<int64_t>(rows.size()) > count) {
        start = 1;
        more = true;
      }
      for (size_t i = rows.size(); i > start; --i) items.Push(normTx(rows[i - 1]));
    }
  } else {
    int64_t held = 0, passed = 0;
    // The node cannot filter by these terms, so its history is read in windows of 500, at most 40
    // of them. A failed call in any window discards the matches gathered so far and answers with
    // the error.
    for (int64_t off = 0; off < 20'000 && !more; off += 500) {
      json::Document lt;
      if (auto st = rpc("listtransactions", {Node::String("*"), Node::Int(500), Node::Int(off)}, &lt); !st)
        return fail(w, st.error());
      auto rows = lt.Root().IsArray() ? lt.Root().Items() : std::span<const json::Value>();
      for (size_t i = rows.size(); i > 0; --i) {
        const json::Value& row = rows[i - 1];
        ++scanned;
        if (!matchCategory(row, category)) continue;
        if (!search.empty()) {
          bool hit = false;
          for (const char* k : {"txid", "address", "label"})
            if (foldCase(str(key(row, k))).find(search) != std::string::npos) hit = true;
          if (!hit) continue;
        }
        // Here skip counts matching rows, not the node's rows. With skip 25 and count 25, matches
        // 1 to 25 are passed over, 26 to 50 are kept, and the 51st sets more.
        if (passed < skip) {
          ++passed;
          continue;
        }
        if (held < count) {
          items.Push(normTx(row));
          ++held;
          continue;
        }
        more = true;
        break;
      }
      // A short window means the history is exhausted; a reply that is not an array counts as
      // empty and stops here too.
      if (rows.size() < 500) break;
    }
  }
  Node n = Node::Record();
  n.Set("items", std::move(items));
  n.Set("more", Node::Bool(more));
  n.Set("skip", Node::Int(skip));
  n.Set("count", Node::Int(count));
  if (filtered) n.Set("scanned", Node::Int(scanned));
  writeJSON(w, 200, n);
}

void Server::handleTransaction(const http::Request&, http::Response& w, std::string_view txid) {
  if (!isHex64(txid)) return fail(w, invalid("invalid_txid", "invalid transaction id"));
  json::Document d;
  if (auto st = rpc("gettransaction", {Node::String(std::string(txid))}, &d); !st) {
    // The node's code -5 becomes an error of its own, so that an unknown id can be told from other
    // node failures.
    if (rpcCode(st.error()) == -5) return fail(w, invalid("tx_not_found", "not a transaction of this wallet"));
    return fail(w, st.error());
  }
  const std::string hex = str(key(d, "hex"));
  Node n = Node::Record();
  n.Set("txid", Node::String(str(key(d, "txid"))));
  n.Set("amount", Node::String(FormatSat(numToSat(key(d, "amount")))));
  n.Set("confirmations", Node::Int(num(key(d, "confirmations"))));
  n.Set("time", Node::Int(num(key(d, "time"))));
  n.Set("timereceived", Node::Int(num(key(d, "timereceived"))));
  n.Set("blockheight", Node::Int(num(key(d, "blockheight"))));
  n.Set("blocktime", Node::Int(num(key(d, "blocktime"))));
  n.Set("blockhash", Node::String(str(key(d, "blockhash"))));
  n.Set("generated", Node::Bool(boolean(key(d, "generated"))));
  n.Set("trusted", Node::Bool(boolean(key(d, "trusted"))));
  n.Set("hex", Node::String(hex));
  // Two hex digits make one byte, so 450 digits give a size of 225.
  n.Set("size", Node::Int(static_cast<int64_t>(hex.size() / 2)));
  if (key(d, "fee") != nullptr) n.Set("fee", Node::String(FormatSat(numToSat(key(d, "fee")))));
  Node details = Node::Array();
  // Without a details array in the reply, the answer still carries an empty one.
  if (const json::Value* ds = key(d, "details"); ds != nullptr && ds->IsArray()) {
    for (const auto& e : ds->Items()) {
      Node x = Node::Record();
      x.Set("address", Node::String(str(key(e, "address"))));
      x.Set("category", Node::String(str(key(e, "category"))));
      x.Set("label", Node::String(str(key(e, "label"))));
      x.Set("amount", Node::String(FormatSat(numToSat(key(e, "amount")))));
      x.Set("vout", Node::Int(num(key(e, "vout"))));
      details.Push(std::move(x));
    }
  }
  n.Set("details", std::move(details));
  writeJSON(w, 200, n);
}

}  // namespace quarlex::walletui
