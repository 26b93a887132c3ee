/*
 * Turns chain data into the JSON forms of the RPC answers and reads the parameters that several
 * methods share. Difficulty numbers come from exact big-integer division with its own rounding, so
 * they do not depend on floating-point division. Objects are built either as json::Node maps or by
 * streaming into a json::Writer, where the code itself must emit the keys in byte order;
 * scriptJSON and txJSON wrap the streamed text, so both ways agree. Parameter helpers return coded
 * errors for the caller to pass on.
 */
#include "node/rpc/forms.h"

#include <cctype>
#include <cmath>

#include "consensus/address.h"
#include "consensus/compact.h"
#include "consensus/script.h"
#include "core/types/algo.h"
#include "internal/base/bytes.h"
#include "internal/base/format.h"
#include "internal/base/hex.h"
#include "internal/base/strings.h"
#include "node/p2p/server.h"
#include "node/rpc/params.h"

namespace quarlex::rpc {

// Divides as integers, cuts the quotient to 53 bits and rounds by hand. For 1/1 the shift is 65, q
// is 2^65 with 66 bits, extra is 13 and mant is 2^52, so ldexp(2^52, 13 - 65) gives 1.
double ratioToDouble(const consensus::BigInt& num, const consensus::BigInt& den) {
  if (num <= 0 || den <= 0) return 0;
  // Scale so that the integer quotient has 65 or 66 bits: 53 for the
  // mantissa, the rest and the remainder decide the rounding.
  const long shift = 65 + static_cast<long>(consensus::BitLen(den)) -
                     static_cast<long>(consensus::BitLen(num));
  // Only one side is scaled, and always upwards, so no bits of either number are lost before the
  // division.
  consensus::BigInt n = num, d = den;
  if (shift > 0) {
    n <<= static_cast<mp_bitcnt_t>(shift);
  } else if (shift < 0) {
    d <<= static_cast<mp_bitcnt_t>(-shift);
  }
  consensus::BigInt q, r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), n.get_mpz_t(), d.get_mpz_t());
  // With 65 or 66 bits in q this is 12 or 13, which keeps the shift by extra - 1 below valid.
  const long extra = static_cast<long>(consensus::BitLen(q)) - 53;
  consensus::BigInt mant = q >> static_cast<mp_bitcnt_t>(extra);
  consensus::BigInt low = q - (mant << static_cast<mp_bitcnt_t>(extra));
  const consensus::BigInt half = consensus::BigInt(1) << static_cast<mp_bitcnt_t>(extra - 1);
  const bool sticky = r != 0;
  // A tie counts as one only if the division left no remainder; a remainder puts the true value
  // above half, so it rounds up. A true tie goes to the even mantissa. The increment may carry
  // mant to 2^53, which a double still holds exactly.
  if (low > half || (low == half && (sticky || mpz_odd_p(mant.get_mpz_t())))) mant += 1;
  // The quotient was too large by 2^shift and mant dropped extra bits, hence the exponent extra -
  // shift.
  return std::ldexp(static_cast<double>(consensus::BigLow64(mant)), static_cast<int>(extra - shift));
}

double Difficulty(uint32_t bits) {
  static const consensus::BigInt reference = consensus::CompactToBig(0x1d00ffff);
  const consensus::BigInt target = consensus::CompactToBig(bits);
  // Bits with the sign bit set or a zero mantissa end here, before they could become a divisor.
  if (target <= 0) return 0;
  return ratioToDouble(reference, target);
}

std::string targetHexBE(const consensus::BigInt& target) {
  std::string hex = consensus::BigHex(target);
  // Pads but does not cut: 5 becomes 63 zeros and a 5, while a value above 64 digits keeps its
  // full length.
  if (hex.size() < 64) hex.insert(0, 64 - hex.size(), '0');
  return hex;
}

std::string targetHexLE(const consensus::BigInt& target) {
  base::Bytes be = consensus::BigToBE(target);
  std::array<uint8_t, 32> le{};
  // be holds at most 32 bytes for targets below 2^256; keep the low 32.
  const size_t n = std::min<size_t>(be.size(), 32);
  // Reads be from its end, so a short number fills the low bytes and the rest stays zero: 0x1234
  // starts with 34 12.
  for (size_t k = 0; k < n; ++k) le[k] = be[be.size() - 1 - k];
  return base::HexEncode(le);
}

std::optional<int> algoByName(std::string_view name) {
  std::string lower(name);
  // std::tolower is undefined for negative values other than EOF, so a char must pass through
  // unsigned char first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return types::AlgoFromName(lower);
}

// An absent or null parameter returns def as given, without the range check that a number gets.
base::Result<int> parseAlgo(const Params& params, size_t i, int def) {
  if (i >= params.size()) return def;
  auto doc = json::Parse(params[i]);
  if (doc && doc->Root().IsNull()) return def;
  if (doc && doc->Root().IsString()) {
    const std::string& given = doc->Root().Text();
    if (auto id = algoByName(base::TrimSpace(given))) return *id;
    // The list of valid names is built only for the error text, after the lookup has failed.
    std::string names;
    for (int id = 0; id < types::NumAlgos; ++id) {
      if (id > 0) names += ", ";
      names += types::AlgoName(id);
    }
    return base::Fail(newErr(-8, "unknown algo %q (%s)", given, names));
  }
  auto v = pInt(params, i);
  // The cast to int may drop high bits, so that 4294967296 could pass as 0; the uncast value is
  // therefore tested against the range too. A failure of pInt itself is also answered with -8, not
  // with pInt's own error.
  if (!v || !types::ValidAlgo(static_cast<int>(*v)) || *v < 0 || *v >= types::NumAlgos) {
    return base::Fail(newErr(-8, "unknown algo"));
  }
  return static_cast<int>(*v);
}

// A failure of pString is passed on unchanged; only a string that does not parse as a hash gets
// the -8 here.
base::Result<types::Hash> hashParam(const Params& params, size_t i) {
  auto s = pString(params, i);
  if (!s) return base::Fail(s.error());
  auto h = types::HashFromString(*s);
  if (!h) return base::Fail(newErr(-8, "hash must be 64 hex characters"));
  return *h;
}

base::Result<Tag> tagFromString(std::string_view text) {
  // The limit counts bytes, so text outside ASCII reaches it with fewer characters.
  if (text.size() > 8) return base::Fail(newErr(-8, "tag is at most 8 characters"));
  Tag t{};
  for (size_t k = 0; k < text.size(); ++k) t[k] = static_cast<uint8_t>(text[k]);
  return t;
}

std::string tagString(const Tag& tag) {
  // Only the zeros at the end go; a zero between other bytes stays part of the text.
  size_t n = tag.size();
  while (n > 0 && tag[n - 1] == 0) --n;
  return std::string(reinterpret_cast<const char*>(tag.data()), n);
}

std::vector<int> nextEnabled(const chain::Chain& c) {
  const int64_t next = c.Height() + 1;
  std::vector<int> out;
  for (int id = 0; id < types::NumAlgos; ++id) {
    // A negative activation height keeps the algorithm out at any height. With the tip at 99, one
    // that activates at 100 is already listed, since the next block is 100.
    const int64_t at = c.Params().AlgoActivation[static_cast<size_t>(id)];
    if (at >= 0 && at <= next) out.push_back(id);
  }
  return out;
}

json::Node difficulties(const chain::Chain& c) {
  json::Node m = json::Node::Map();
  for (int id : nextEnabled(c)) {
    // NextBits is asked per algorithm, as each has its own target for the next block.
    m.Set(std::string(types::AlgoName(id)), json::Node::Double(Difficulty(c.NextBits(id))));
  }
  return m;
}

namespace {

const char kHexDigits[] = "0123456789abcdef";

// Hex of bytes into a reusable buffer, written as one JSON string (hex needs
// no escaping).
void writeHex(json::Writer& w, base::ByteView b) {
  // Each thread keeps its buffer between calls to save allocations. The text is overwritten by the
  // next call on the same thread, so no view of it may be kept.
  thread_local std::string buf;
  buf.resize(b.size() * 2);
  char* p = buf.data();
  for (uint8_t v : b) {
    *p++ = kHexDigits[v >> 4];
    *p++ = kHexDigits[v & 15];
  }
  w.String(buf);
}

}  // namespace

void writeHash(json::Writer& w, const types::Hash& h) {
  char buf[64];
  for (size_t k = 0; k < 32; ++k) {
    // The bytes are written from last to first, the usual display order of block and transaction
    // hashes.
    uint8_t v = h[31 - k];
    buf[2 * k] = kHexDigits[v >> 4];
    buf[2 * k + 1] = kHexDigits[v & 15];
  }
  w.String(std::string_view(buf, 64));
}

void writeScript(json::Writer& w, base::ByteView script, const consensus::Params& params) {
  w.StartObject();
  auto kh = consensus::ExtractP2PKH(script);
  if (kh) {
    w.Key("address");
    w.String(consensus::EncodeAddress(*kh, params));
  }
  w.Key("hex");
  writeHex(w, script);
  w.Key("type");
  // The first byte alone decides nulldata: 0x6a is OP_RETURN, whatever follows it. The test for an
  // empty script must come before script[0] is read.
  if (kh) {
    w.String("pubkeyhash");
  } else if (!script.empty() && script[0] == 0x6a) {
    w.String("nulldata");
  } else {
    w.String("nonstandard");
  }
  w.EndObject();
}

json::Node scriptJSON(base::ByteView script, const consensus::Params& params) {
  json::Writer w;
  writeScript(w, script, params);
  return json::Node::Raw(w.Take());
}

void writeTx(json::Writer& w, const types::Tx& tx, const consensus::BlockIndex* block, const chain::Chain& c,
             const TxExtras* extras) {
  thread_local base::Writer ser;
  // Starts from an empty writer, since the thread's previous transaction is still in it. The
  // reference bytes below points into ser, so ser must not be reset again before the last use of
  // bytes.
  ser = base::Writer();
  tx.Serialize(ser);
  const base::Bytes& bytes = ser.Data();
  // One serialization serves the id, the hex and the size; "hash" and "txid" both carry this id.
  const types::Hash id = types::DoubleSHA256(bytes);
  // Keys in byte order: blockhash blocktime confirmations fee hash hex
  // locktime size time txid version vin vout.
  w.StartObject();
  int64_t conf = 0;
  if (block != nullptr) {
    if (extras != nullptr && extras->confirmations) {
      conf = *extras->confirmations;
    } else {
      // The block itself counts: at tip height 105 a block at 105 has 1 confirmation and one at
      // 100 has 6. Off the main chain this gives 0, where headerJSON gives -1.
      conf = c.InMainChain(block->Hash) ? c.Height() - block->Height + 1 : 0;
    }
    w.Key("blockhash");
    writeHash(w, block->Hash);
    w.Key("blocktime");
    w.Int(block->Header.Time);
    w.Key("confirmations");
    w.Int(conf);
  }
  if (extras != nullptr && extras->fee) {
    w.Key("fee");
    w.Amount(*extras->fee);
  }
  w.Key("hash");
  writeHash(w, id);
  w.Key("hex");
  writeHex(w, bytes);
  w.Key("locktime");
  w.Uint(tx.LockTime);
  w.Key("size");
  w.Int(static_cast<int64_t>(bytes.size()));
  // Same value as blocktime, but written here because the writer's keys must come in byte order,
  // after "size".
  if (block != nullptr) {
    w.Key("time");
    w.Int(block->Header.Time);
  }
  w.Key("txid");
  writeHash(w, id);
  w.Key("version");
  w.Int(tx.Version);
  w.Key("vin");
  w.StartArray();
  const bool coinbase = tx.IsCoinbase();
  for (size_t i = 0; i < tx.Inputs.size(); ++i) {
    const auto& in = tx.Inputs[i];
    w.StartObject();
    // A coinbase spends no earlier output, so its input shows the script under "coinbase" and has
    // no txid, vout or prevout.
    if (coinbase) {
      w.Key("coinbase");
      writeHex(w, in.ScriptSig);
      w.Key("sequence");
      w.Uint(in.Sequence);
    } else {
      // The bounds test lets prevouts be shorter than the inputs, or empty as by default; the
      // inputs past its end simply get no prevout.
      const store::UtxoEntry* prev =
          extras != nullptr && i < extras->prevouts.size() ? extras->prevouts[i] : nullptr;
      if (prev != nullptr) {
        w.Key("prevout");
        w.StartObject();
        w.Key("generated");
        w.Bool(prev->Coinbase);
        w.Key("height");
        w.Int(prev->Height);
        w.Key("scriptPubKey");
        writeScript(w, prev->Script, c.Params());
        w.Key("value");
        w.Amount(prev->Value);
        w.EndObject();
      }
      w.Key("scriptSig");
      w.StartObject();
      w.Key("hex");
      writeHex(w, in.ScriptSig);
      w.EndObject();
      w.Key("sequence");
      w.Uint(in.Sequence);
      w.Key("txid");
      writeHash(w, in.Prev.TxID);
      w.Key("vout");
      w.Uint(in.Prev.Index);
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("vout");
  w.StartArray();
  for (size_t n = 0; n < tx.Outputs.size(); ++n) {
    const auto& out = tx.Outputs[n];
    w.StartObject();
    w.Key("n");
    w.Int(static_cast<int64_t>(n));
    w.Key("scriptPubKey");
    writeScript(w, out.ScriptPubKey, c.Params());
    w.Key("value");
    w.Amount(out.Value);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

json::Node txJSON(const types::Tx& tx, const consensus::BlockIndex* block, const chain::Chain& c) {
  json::Writer w;
  // Passes no extras, so this form has neither fee nor prevouts and takes the confirmations from
  // the chain.
  writeTx(w, tx, block, c);
  return json::Node::Raw(w.Take());
}

base::Result<const consensus::BlockIndex*> blockIndex(const Server& s, const Params& params, size_t i) {
  auto h = hashParam(params, i);
  // A malformed hash keeps its own error from hashParam, so callers can tell it from the -5 for a
  // block that is not there.
  if (!h) return base::Fail(h.error());
  const consensus::BlockIndex* idx = s.backend().Chain->HaveBlock(*h);
  if (idx == nullptr) return base::Fail(newErr(-5, "Block not found"));
  return idx;
}

bool isIBD(const Server& s) {
  // Without a peer server there is nothing to catch up with; otherwise a
  // handshaken peer more than six headers ahead of the tip says we are behind.
  if (s.backend().P2P == nullptr) return false;
  const int64_t tip = s.backend().Chain->Height();
  for (const auto& peer : s.backend().P2P->Peers()) {
    // One such peer is enough, and the margin is strict: with the tip at 100, a peer at 106 does
    // not count and one at 107 does. Empty entries and peers not yet ready are passed over.
    if (peer && peer->Ready() && peer->Info().SyncedHeight > tip + 6) return true;
  }
  return false;
}

int64_t blockTime(const Server& s, const types::Hash& hash) {
  // Uses Get, not the HaveBlock of blockIndex, as the header alone is enough for the time.
  const consensus::BlockIndex* idx = s.backend().Chain->Get(hash);
  return idx == nullptr ? 0 : static_cast<int64_t>(idx->Header.Time);
}

std::string chainworkHex(const consensus::BigInt& weight) { return targetHexBE(weight); }

json::Node lastFinalJSON(const chain::Chain& c) {
  const consensus::BlockIndex* f = c.LastFinal();
  if (f == nullptr) return json::Node::Null();
  json::Node m = json::Node::Map();
  m.Set("hash", json::Node::String(f->Hash.String()));
  m.Set("height", json::Node::Int(f->Height));
  return m;
}

json::Node headerJSON(const chain::Chain& c, const consensus::BlockIndex* idx) {
  json::Node m = json::Node::Map();
  const bool onMain = c.InMainChain(idx->Hash);
  // -1 marks a block off the main chain; on it the tip has 1. The test for nextblockhash below
  // relies on this sign.
  const int64_t conf = onMain ? c.Height() - idx->Height + 1 : -1;
  const types::Header& h = idx->Header;
  m.Set("hash", json::Node::String(idx->Hash.String()));
  m.Set("confirmations", json::Node::Int(conf));
  m.Set("height", json::Node::Int(idx->Height));
  m.Set("version", json::Node::Int(h.Version));
  // The cast makes a negative version print as its 32-bit pattern: -1 gives ffffffff.
  m.Set("versionHex", json::Node::String(base::Sprintf("%08x", static_cast<uint32_t>(h.Version))));
  m.Set("algo", json::Node::String(std::string(types::AlgoName(idx->Algo))));
  m.Set("auxpow", json::Node::Bool(idx->HasAuxPow));
  m.Set("merkleroot", json::Node::String(h.MerkleRoot.String()));
  m.Set("time", json::Node::Int(h.Time));
  m.Set("mediantime", json::Node::Int(idx->MedianTimePast()));
  m.Set("nonce", json::Node::Uint(h.Nonce));
  m.Set("bits", json::Node::String(base::Sprintf("%08x", h.Bits)));
  m.Set("difficulty", json::Node::Double(Difficulty(h.Bits)));
  m.Set("chainwork", json::Node::String(chainworkHex(idx->Weight)));
  if (idx->Parent != nullptr) m.Set("previousblockhash", json::Node::String(idx->Parent->Hash.String()));
  // AtHeight looks along the main chain, so for a block on a side branch it could name a block
  // that is not its child. At the tip it finds no entry and the key is left out.
  if (conf > 0) {
    if (const consensus::BlockIndex* next = c.AtHeight(idx->Height + 1)) {
      m.Set("nextblockhash", json::Node::String(next->Hash.String()));
    }
  }
  m.Set("final", json::Node::Bool(c.IsFinal(idx->Hash).first));
  return m;
}

}  // namespace quarlex::rpc
