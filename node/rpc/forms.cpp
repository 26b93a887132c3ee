#include "node/rpc/forms.h"

#include <cctype>
#include <cmath>

#include "consensus/address.h"
#include "consensus/compact.h"
#include "consensus/script.h"
#include "core/types/algo.h"
#include "internal/base/format.h"
#include "internal/base/hex.h"
#include "node/rpc/params.h"

namespace quarlex::rpc {

double ratioToDouble(const consensus::BigInt& num, const consensus::BigInt& den) {
  if (num <= 0 || den <= 0) return 0;
  // Scale so that the integer quotient has 65 or 66 bits: 53 for the
  // mantissa, the rest and the remainder decide the rounding.
  const long shift = 65 + static_cast<long>(consensus::BitLen(den)) -
                     static_cast<long>(consensus::BitLen(num));
  consensus::BigInt n = num, d = den;
  if (shift > 0) {
    n <<= static_cast<mp_bitcnt_t>(shift);
  } else if (shift < 0) {
    d <<= static_cast<mp_bitcnt_t>(-shift);
  }
  consensus::BigInt q, r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), n.get_mpz_t(), d.get_mpz_t());
  const long extra = static_cast<long>(consensus::BitLen(q)) - 53;
  consensus::BigInt mant = q >> static_cast<mp_bitcnt_t>(extra);
  consensus::BigInt low = q - (mant << static_cast<mp_bitcnt_t>(extra));
  const consensus::BigInt half = consensus::BigInt(1) << static_cast<mp_bitcnt_t>(extra - 1);
  const bool sticky = r != 0;
  if (low > half || (low == half && (sticky || mpz_odd_p(mant.get_mpz_t())))) mant += 1;
  return std::ldexp(static_cast<double>(consensus::BigLow64(mant)), static_cast<int>(extra - shift));
}

double Difficulty(uint32_t bits) {
  static const consensus::BigInt reference = consensus::CompactToBig(0x1d00ffff);
  const consensus::BigInt target = consensus::CompactToBig(bits);
  if (target <= 0) return 0;
  return ratioToDouble(reference, target);
}

std::string targetHexBE(const consensus::BigInt& target) {
  std::string hex = consensus::BigHex(target);
  if (hex.size() < 64) hex.insert(0, 64 - hex.size(), '0');
  return hex;
}

std::string targetHexLE(const consensus::BigInt& target) {
  base::Bytes be = consensus::BigToBE(target);
  std::array<uint8_t, 32> le{};
  // be holds at most 32 bytes for targets below 2^256; keep the low 32.
  const size_t n = std::min<size_t>(be.size(), 32);
  for (size_t k = 0; k < n; ++k) le[k] = be[be.size() - 1 - k];
  return base::HexEncode(le);
}

base::Result<int> parseAlgo(const Params& params, size_t i, int def) {
  if (i >= params.size()) return def;
  auto doc = json::Parse(params[i]);
  if (doc && doc->Root().IsNull()) return def;
  if (doc && doc->Root().IsString()) {
    const std::string& given = doc->Root().Text();
    std::string_view t = given;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!t.empty() && space(t.front())) t.remove_prefix(1);
    while (!t.empty() && space(t.back())) t.remove_suffix(1);
    std::string lower(t);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto id = types::AlgoFromName(lower)) return *id;
    std::string names;
    for (int id = 0; id < types::NumAlgos; ++id) {
      if (id > 0) names += ", ";
      names += types::AlgoName(id);
    }
    return base::Fail(newErr(-8, "unknown algo %q (%s)", given, names));
  }
  auto v = pInt(params, i);
  if (!v || !types::ValidAlgo(static_cast<int>(*v)) || *v < 0 || *v >= types::NumAlgos) {
    return base::Fail(newErr(-8, "unknown algo"));
  }
  return static_cast<int>(*v);
}

base::Result<types::Hash> hashParam(const Params& params, size_t i) {
  auto s = pString(params, i);
  if (!s) return base::Fail(s.error());
  auto h = types::HashFromString(*s);
  if (!h) return base::Fail(newErr(-8, "hash must be 64 hex characters"));
  return *h;
}

base::Result<Tag> tagFromString(std::string_view text) {
  if (text.size() > 8) return base::Fail(newErr(-8, "tag is at most 8 characters"));
  Tag t{};
  for (size_t k = 0; k < text.size(); ++k) t[k] = static_cast<uint8_t>(text[k]);
  return t;
}

std::string tagString(const Tag& tag) {
  size_t n = tag.size();
  while (n > 0 && tag[n - 1] == 0) --n;
  return std::string(reinterpret_cast<const char*>(tag.data()), n);
}

std::vector<int> nextEnabled(const chain::Chain& c) {
  const int64_t next = c.Height() + 1;
  std::vector<int> out;
  for (int id = 0; id < types::NumAlgos; ++id) {
    const int64_t at = c.Params().AlgoActivation[static_cast<size_t>(id)];
    if (at >= 0 && at <= next) out.push_back(id);
  }
  return out;
}

json::Node difficulties(const chain::Chain& c) {
  json::Node m = json::Node::Map();
  for (int id : nextEnabled(c)) {
    m.Set(std::string(types::AlgoName(id)), json::Node::Double(Difficulty(c.NextBits(id))));
  }
  return m;
}

json::Node scriptJSON(base::ByteView script, const consensus::Params& params) {
  json::Node m = json::Node::Map();
  m.Set("hex", json::Node::String(base::HexEncode(script)));
  if (auto kh = consensus::ExtractP2PKH(script)) {
    m.Set("type", json::Node::String("pubkeyhash"));
    m.Set("address", json::Node::String(consensus::EncodeAddress(*kh, params)));
  } else if (!script.empty() && script[0] == 0x6a) {
    m.Set("type", json::Node::String("nulldata"));
  } else {
    m.Set("type", json::Node::String("nonstandard"));
  }
  return m;
}

json::Node txJSON(const types::Tx& tx, const consensus::BlockIndex* block, const chain::Chain& c) {
  const base::Bytes bytes = tx.Bytes();
  const std::string id = tx.TxID().String();
  json::Node m = json::Node::Map();
  m.Set("hex", json::Node::String(base::HexEncode(bytes)));
  m.Set("txid", json::Node::String(id));
  m.Set("hash", json::Node::String(id));
  m.Set("size", json::Node::Int(static_cast<int64_t>(bytes.size())));
  m.Set("version", json::Node::Int(tx.Version));
  m.Set("locktime", json::Node::Uint(tx.LockTime));
  json::Node vin = json::Node::Array();
  const bool coinbase = tx.IsCoinbase();
  for (const auto& in : tx.Inputs) {
    json::Node e = json::Node::Map();
    if (coinbase) {
      e.Set("coinbase", json::Node::String(base::HexEncode(in.ScriptSig)));
    } else {
      e.Set("txid", json::Node::String(in.Prev.TxID.String()));
      e.Set("vout", json::Node::Uint(in.Prev.Index));
      e.Set("scriptSig",
            json::Node::Map().Set("hex", json::Node::String(base::HexEncode(in.ScriptSig))));
    }
    e.Set("sequence", json::Node::Uint(in.Sequence));
    vin.Push(std::move(e));
  }
  m.Set("vin", std::move(vin));
  json::Node vout = json::Node::Array();
  for (size_t n = 0; n < tx.Outputs.size(); ++n) {
    const auto& out = tx.Outputs[n];
    json::Node e = json::Node::Map();
    e.Set("value", json::Node::Amount(out.Value));
    e.Set("n", json::Node::Int(static_cast<int64_t>(n)));
    e.Set("scriptPubKey", scriptJSON(out.ScriptPubKey, c.Params()));
    vout.Push(std::move(e));
  }
  m.Set("vout", std::move(vout));
  if (block != nullptr) {
    m.Set("blockhash", json::Node::String(block->Hash.String()));
    const int64_t conf = c.InMainChain(block->Hash) ? c.Height() - block->Height + 1 : 0;
    m.Set("confirmations", json::Node::Int(conf));
    m.Set("time", json::Node::Int(block->Header.Time));
    m.Set("blocktime", json::Node::Int(block->Header.Time));
  }
  return m;
}

}  // namespace quarlex::rpc
