// Receiving: the address list with labels, balances and creation times, new
// addresses, label changes, payment links with their QR code, and the
// address check of the send form.
#include <algorithm>
#include <cctype>

#include "internal/base/format.h"
#include "internal/qr/qr.h"
#include "walletui/api_internal.h"
#include "walletui/server.h"

namespace quarlex::walletui {

using json::Node;

// Trims first, then checks, and returns the trimmed text, so callers must use the result and not
// their input. An empty label is valid.
base::Result<std::string> cleanLabel(std::string_view label) {
  std::string_view t = TrimSpace(label);
  auto rs = runes(t);
  // The limit counts code points, not bytes: 64 two-byte letters take 128 bytes and still pass.
  if (rs.size() > 64) return base::Fail(invalid("label_too_long", "labels are limited to 64 characters"));
  for (auto [c, off] : rs)
    if (c < 32 || c == 127) return base::Fail(invalid("bad_label", "labels cannot contain control characters"));
  return std::string(t);
}

bool plausibleAddress(std::string_view a) {
  if (a.size() < 26 || a.size() > 40) return false;
  static constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  return std::all_of(a.begin(), a.end(), [](char c) { return kAlphabet.find(c) != std::string_view::npos; });
}

// Builds quarlex:ADDRESS with optional amount and label. The address goes in unescaped, so callers
// check it first, as handleQR does with plausibleAddress.
std::string PaymentURI(std::string_view address, int64_t amount, std::string_view label) {
  auto escape = [](std::string_view v) {
    std::string out;
    // Works byte by byte, so each byte of a multi-byte character gets its own escape: a space
    // becomes %20 and é becomes %C3%A9. The unsigned type keeps high bytes in the range isalnum
    // accepts.
    for (unsigned char c : v) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += base::Sprintf("%%%02X", static_cast<int>(c));
      }
    }
    return out;
  };
  std::string uri = "quarlex:" + std::string(address);
  std::vector<std::string> q;
  if (amount > 0) {
    std::string a = FormatSat(amount);
    while (!a.empty() && a.back() == '0') a.pop_back();
    // Zeros go first, then a point left bare: 1.50000000 becomes 1.5, and 10.00000000 becomes 10.
    // and then 10, keeping its own zero.
    if (!a.empty() && a.back() == '.') a.pop_back();
    q.push_back("amount=" + escape(a));
  }
  if (!label.empty()) q.push_back("label=" + escape(label));
  for (size_t i = 0; i < q.size(); ++i) uri += (i == 0 ? "?" : "&") + q[i];
  return uri;
}

// ---- receiving ----

void Server::handleAddresses(const http::Request&, http::Response& w) {
  // Rows are merged by address from labels, the book, the history and the unspent coins. Only
  // listlabels must succeed; if another source fails, its figures stay at zero or empty.
  json::Document labels;
  if (auto st = rpc("listlabels", {}, &labels); !st) return fail(w, st.error());
  struct row {
    std::string label;
    int64_t balance = 0, received = 0, txcount = 0, created = 0;
  };
  std::map<std::string, row> rows;  // ordered by address
  if (labels.Root().IsArray()) {
    for (const auto& l : labels.Root().Items()) {
      if (!l.IsString()) continue;
      json::Document byLabel;
      if (!rpc("getaddressesbylabel", {Node::String(l.Text())}, &byLabel) || !byLabel.Root().IsObject()) continue;
      for (const auto& m : byLabel.Root().Members()) rows[m.key].label = l.Text();
    }
  }
  // Indexing creates missing rows, so an address known only to the book still appears.
  for (const auto& [addr, t] : book().all()) rows[addr].created = t;
  json::Document lt;
  // The count and the received sum cover at most 2000 history entries, so they can be lower than
  // the true totals in a busy wallet.
  if (rpc("listtransactions", {Node::String("*"), Node::Int(2000), Node::Int(0)}, &lt) && lt.Root().IsArray()) {
    for (const auto& t : lt.Root().Items()) {
      const std::string cat = str(key(t, "category"));
      // Neither sends nor orphaned coinbases were ever received.
      if (cat == "send" || cat == "orphan") continue;
      row& r = rows[str(key(t, "address"))];
      r.received += numToSat(key(t, "amount"));
      r.txcount += 1;
    }
  }
  json::Document un;
  // Zero confirmations as the minimum makes the balance include coins that are not yet confirmed.
  if (rpc("listunspent", {Node::Int(0)}, &un) && un.Root().IsArray()) {
    for (const auto& u : un.Root().Items()) rows[str(key(u, "address"))].balance += numToSat(key(u, "amount"));
  }
  struct kept {
    std::string address;
    row r;
  };
  std::vector<kept> out;
  int bare = 0;
  for (const auto& [addr, r] : rows) {
    if (addr.empty()) continue;
    // Each row kept costs one validateaddress call, so rows without label, creation time or
    // history are capped at 500, taken in address order. They count before the ownership check, so
    // rows dropped below use up the cap too.
    if (r.label.empty() && r.created == 0 && r.txcount == 0) {
      if (bare >= 500) continue;
      ++bare;
    }
    json::Document va;
    if (!rpc("validateaddress", {Node::String(addr)}, &va)) continue;
    // History can name addresses that are not the wallet's own, and change addresses are not meant
    // for receiving; both are dropped.
    if (!boolean(key(va, "ismine")) || boolean(key(va, "ischange"))) continue;
    out.push_back({addr, r});
  }
  std::sort(out.begin(), out.end(), [](const kept& a, const kept& b) {
    // Newest first. An unknown creation time is 0 and so sorts last: times 200, 0 and 100 come out
    // as 200, 100, 0. Ties put labelled rows first, then go by address, which makes the order the
    // same on every call.
    if (a.r.created != b.r.created) return a.r.created > b.r.created;
    if (a.r.label.empty() != b.r.label.empty()) return !a.r.label.empty();
    return a.address < b.address;
  });
  Node list = Node::Array();
  for (const auto& k : out) {
    Node n = Node::Record();
    n.Set("address", Node::String(k.address));
    n.Set("label", Node::String(k.r.label));
    n.Set("balance", Node::String(FormatSat(k.r.balance)));
    n.Set("received", Node::String(FormatSat(k.r.received)));
    n.Set("txcount", Node::Int(k.r.txcount));
    if (k.r.created != 0) n.Set("created", Node::Int(k.r.created));
    list.Push(std::move(n));
  }
  Node n = Node::Record();
  n.Set("addresses", std::move(list));
  writeJSON(w, 200, n);
}

void Server::handleNewAddress(const http::Request& r, http::Response& w) {
  auto body = decodeBody(r, {{"label", FieldKind::String}});
  if (!body) return fail(w, body.error());
  auto label = cleanLabel(str(key(*body, "label")));
  if (!label) return fail(w, label.error());
  json::Document d;
  if (auto st = rpc("getnewaddress", {Node::String(*label)}, &d); !st) return fail(w, st.error());
  const std::string addr = str(&d.Root());
  // The book supplies the creation time that handleAddresses shows and sorts by; without this
  // entry the new address would sink to the end of the list.
  book().add(addr);
  Node n = Node::Record();
  n.Set("address", Node::String(addr));
  n.Set("label", Node::String(*label));
  writeJSON(w, 200, n);
}

void Server::handleSetLabel(const http::Request& r, http::Response& w) {
  auto body = decodeBody(r, {{"address", FieldKind::String}, {"label", FieldKind::String}});
  if (!body) return fail(w, body.error());
  // Both fields are checked before the node is asked. An empty label passes and is sent on as it
  // is.
  auto label = cleanLabel(str(key(*body, "label")));
  if (!label) return fail(w, label.error());
  const std::string addr = str(key(*body, "address"));
  if (!plausibleAddress(addr)) return fail(w, invalid("invalid_address", "invalid address"));
  if (auto st = rpc("setlabel", {Node::String(addr), Node::String(*label)}, nullptr); !st) return fail(w, st.error());
  Node n = Node::Record();
  n.Set("ok", Node::Bool(true));
  writeJSON(w, 200, n);
}

void Server::handleQR(const http::Request& r, http::Response& w) {
  auto q = parseQuery(r.query);
  const std::string addr = queryValue(q, "address");
  if (!plausibleAddress(addr)) return fail(w, invalid("invalid_address", "invalid address"));
  // Zero stands for no amount, and PaymentURI then leaves the parameter out. An amount that is
  // present but unreadable is an error.
  int64_t amount = 0;
  if (std::string a = queryValue(q, "amount"); !a.empty()) {
    auto v = ParseAmount(a);
    if (!v) return fail(w, invalid("invalid_amount", v.error().Message()));
    amount = *v;
  }
  auto label = cleanLabel(queryValue(q, "label"));
  if (!label) return fail(w, label.error());
  std::string uri = PaymentURI(addr, amount, *label);
  auto sym = qr::Encode(base::ByteView(reinterpret_cast<const uint8_t*>(uri.data()), uri.size()));
  // A long label can make the link too big for a QR code, so a second try leaves it out. The uri
  // is rebuilt as well, so the text returned always matches the code drawn.
  if (!sym) {
    uri = PaymentURI(addr, amount, "");
    sym = qr::Encode(base::ByteView(reinterpret_cast<const uint8_t*>(uri.data()), uri.size()));
    if (!sym) return fail(w, invalid("qr_too_long", "cannot encode this request as a QR code"));
  }
  Node n = Node::Record();
  n.Set("uri", Node::String(uri));
  n.Set("svg", Node::String(sym->SVGColors("#0b1230", "#f6f1e4")));
  writeJSON(w, 200, n);
}

// For the send form, an unusable address is an ordinary answer with isvalid false, not an error.
// Empty input and input over 128 bytes get it without a call to the node.
void Server::handleValidate(const http::Request& r, http::Response& w) {
  auto body = decodeBody(r, {{"address", FieldKind::String}});
  if (!body) return fail(w, body.error());
  const std::string addr(TrimSpace(str(key(*body, "address"))));
  Node n = Node::Record();
  if (addr.empty() || addr.size() > 128) {
    n.Set("isvalid", Node::Bool(false));
    return writeJSON(w, 200, n);
  }
  json::Document va;
  if (auto st = rpc("validateaddress", {Node::String(addr)}, &va); !st) return fail(w, st.error());
  n.Set("isvalid", Node::Bool(boolean(key(va, "isvalid"))));
  n.Set("ismine", Node::Bool(boolean(key(va, "ismine"))));
  n.Set("label", Node::String(str(key(va, "label"))));
  // The trimmed input is returned, which is the text the node actually judged.
  n.Set("address", Node::String(addr));
  writeJSON(w, 200, n);
}

}  // namespace quarlex::walletui
