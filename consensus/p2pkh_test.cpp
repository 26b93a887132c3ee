/*
 * Checks P2PKH signing and verification together with the signature digest beneath them. Small
 * integer keys give repeatable signatures; a scriptSig from SignP2PKH is split into DER signature
 * and public key, altered, reassembled and passed to VerifyP2PKH, and the exact error is compared.
 * Digests are checked against a second computation that serialises an edited copy of the
 * transaction and double-hashes it. The DER helpers encode whatever they are given, which lets the
 * tests build malformed signatures as easily as valid ones.
 */
#include "consensus/p2pkh.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "consensus/bigint.h"
#include "consensus/sighash.h"
#include "internal/base/hex.h"

namespace quarlex::consensus {
namespace {

using base::Bytes;

// The secp256k1 group order. Valid r and s lie from 1 to one below it, and it turns a low s into
// its high twin.
const BigInt kOrder("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", 16);

// Writes n big-endian into the last eight bytes: KeyOf(1) is 31 zero bytes followed by 01. Zero
// would give a key that CompressedPubKey refuses.
PrivateKey KeyOf(uint64_t n) {
  PrivateKey k{};
  for (int i = 0; i < 8; ++i) k[31 - i] = static_cast<uint8_t>(n >> (8 * i));
  return k;
}

// The inputs differ in transaction id, index and sequence (0xFFFFFFFF, then one less each time),
// so a digest that took the fields of another input would come out different. The scriptSigs stay
// empty for the caller to fill.
types::Tx ThreeInputTx() {
  types::Tx tx;
  tx.Version = 1;
  for (uint32_t i = 0; i < 3; ++i) {
    types::TxIn in;
    in.Prev.TxID[0] = static_cast<uint8_t>(0x10 + i);
    in.Prev.Index = i;
    in.Sequence = 0xFFFFFFFF - i;
    tx.Inputs.push_back(in);
  }
  types::TxOut out;
  out.Value = 12345;
  out.ScriptPubKey = P2PKHScript(KeyHash{});
  tx.Outputs.push_back(out);
  tx.LockTime = 7;
  return tx;
}

// The key must be nonzero and below the group order, because the result is dereferenced without a
// check.
Bytes PrevScriptFor(const PrivateKey& k) { return P2PKHScript(Hash160(*CompressedPubKey(k))); }

// The split of a scriptSig made by SignP2PKH: DER signature (without the
// hash type) and public key.
struct Parts {
  Bytes der;
  Bytes pub;
};
// The script must parse into at least two pushes, since both are read unchecked. The byte dropped
// from the first is the hash type that follows the DER data.
Parts Split(const Bytes& scriptSig) {
  auto items = parsePushes(scriptSig);
  Bytes sig((*items)[0].begin(), (*items)[0].end());
  sig.pop_back();
  return {sig, Bytes((*items)[1].begin(), (*items)[1].end())};
}

// The signature item must already end in its hash type. The items are not inspected, so wrong
// lengths and contents reach the verifier as given.
Bytes Assemble(const Bytes& sigItem, const Bytes& pub) {
  Bytes s = PushData(sigItem);
  Bytes p = PushData(pub);
  s.insert(s.end(), p.begin(), p.end());
  return s;
}

// Tag 02, a one-byte length, then the value exactly as given, so padded or negative integers can
// be encoded. The single length byte is valid DER only below 128; the values used here have at
// most 34 bytes.
Bytes DerInt(const Bytes& v) {
  base::Writer w;
  w.WriteU8(0x02);
  w.WriteU8(static_cast<uint8_t>(v.size()));
  w.WriteBytes(v);
  return w.Take();
}
// Both parts must already be encoded by DerInt. The total again fits the one-byte length form, as
// two integers of at most 36 bytes each make 72.
Bytes Der(const Bytes& rPart, const Bytes& sPart) {
  base::Writer w;
  w.WriteU8(0x30);
  w.WriteU8(static_cast<uint8_t>(rPart.size() + sPart.size()));
  w.WriteBytes(rPart);
  w.WriteBytes(sPart);
  return w.Take();
}
// Minimal DER integer bytes of a positive number.
Bytes Minimal(const BigInt& x) {
  Bytes b = BigToBE(x);
  if (b.empty()) b.push_back(0);
  // DER integers are signed, so a leading byte of 0x80 or more would read as negative. The value
  // 80 therefore becomes 00 80, while 7f stays as it is.
  if (b[0] & 0x80) b.insert(b.begin(), 0x00);
  return b;
}
// r and s of a DER signature made by the library (always minimal).
std::pair<BigInt, BigInt> RS(const Bytes& der) {
  // The layout is 30, total, 02, rl, r, 02, sl, s. With rl = 32, r starts at offset 4, the length
  // of s is at 37 and s itself starts at 38.
  size_t rl = der[3];
  BigInt r = BigFromBE(base::ByteView(der).subspan(4, rl));
  size_t sl = der[5 + rl];
  BigInt s = BigFromBE(base::ByteView(der).subspan(6 + rl, sl));
  return {r, s};
}

TEST(P2PKH, SignThenVerifyEveryInput) {
  types::Tx tx = ThreeInputTx();
  const PrivateKey keys[3] = {KeyOf(1), KeyOf(2), KeyOf(3)};
  for (int i = 0; i < 3; ++i) {
    auto ss = SignP2PKH(tx, i, PrevScriptFor(keys[i]), keys[i]);
    ASSERT_TRUE(ss.has_value());
    tx.Inputs[static_cast<size_t>(i)].ScriptSig = *ss;
  }
  // Signing order does not matter: each digest blanks the other scriptSigs.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(VerifyP2PKH(tx, i, PrevScriptFor(keys[i])).has_value()) << i;
  }
  // Deterministic nonces: signing again gives the same script.
  EXPECT_EQ(*SignP2PKH(tx, 1, PrevScriptFor(keys[1]), keys[1]), tx.Inputs[1].ScriptSig);
  // Another input's signature does not verify here.
  types::Tx swapped = tx;
  std::swap(swapped.Inputs[0].ScriptSig, swapped.Inputs[1].ScriptSig);
  // Input 0 now carries the signature and key of input 1, and the script of that same key is
  // passed in. The key hash therefore matches, and only the digest can make the check fail.
  auto st = VerifyP2PKH(swapped, 0, PrevScriptFor(keys[1]));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error() == ErrSigVerify);
}

TEST(P2PKH, DigestMatchesSerialisedCopy) {
  types::Tx tx = ThreeInputTx();
  // These leftover scripts must have no effect on the digest, as the expected copy below replaces
  // them.
  tx.Inputs[0].ScriptSig = {1, 2, 3};
  tx.Inputs[2].ScriptSig = {9};
  // A key hash with an ab byte: inside the push it is data and is hashed.
  KeyHash kh{};
  kh[5] = 0xab;
  Bytes script = P2PKHScript(kh);
  for (int64_t idx = 0; idx < 3; ++idx) {
    types::Tx copy = tx;
    for (size_t i = 0; i < copy.Inputs.size(); ++i) {
      // The signed input carries the previous output's script and the others are emptied, which is
      // what SIGHASH_ALL commits to.
      copy.Inputs[i].ScriptSig = static_cast<int64_t>(i) == idx ? script : Bytes{};
    }
    Bytes ser = copy.Bytes();
    // Appends the hash type as four little-endian bytes, 01 00 00 00.
    for (int k = 0; k < 4; ++k) ser.push_back(k == 0 ? 1 : 0);
    EXPECT_EQ(signatureHash(tx, idx, script, SigHashAll), types::DoubleSHA256(ser)) << idx;
    EXPECT_EQ(*SignatureHash(tx, idx, script), types::DoubleSHA256(ser)) << idx;
  }
  // A bare code separator is removed before hashing.
  Bytes withSep = {0xab};
  withSep.insert(withSep.end(), script.begin(), script.end());
  EXPECT_EQ(signatureHash(tx, 1, withSep, SigHashAll), signatureHash(tx, 1, script, SigHashAll));

  // For an index out of range signatureHash returns the number one, little-endian, as a digest,
  // whereas SignatureHash reports ErrInputIndex.
  types::Hash one{};
  one[0] = 1;
  EXPECT_EQ(signatureHash(tx, -1, script, SigHashAll), one);
  EXPECT_EQ(signatureHash(tx, 3, script, SigHashAll), one);
  for (int64_t bad : {int64_t{-1}, int64_t{3}}) {
    auto r = SignatureHash(tx, bad, script);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error() == ErrInputIndex);
  }
}

TEST(P2PKH, KeyHashWithCodeSeparatorByteSignsAndVerifies) {
  // Find a key whose hash holds ab, so that removeCodeSeparators must skip
  // over the push rather than strip the byte.
  for (uint64_t n = 1;; ++n) {
    PrivateKey k = KeyOf(n);
    KeyHash kh = Hash160(*CompressedPubKey(k));
    // A 20-byte hash holds a given byte value in roughly one case out of 13, so the search ends
    // after a few keys.
    if (std::find(kh.begin(), kh.end(), 0xab) == kh.end()) continue;
    types::Tx tx = ThreeInputTx();
    Bytes prev = P2PKHScript(kh);
    EXPECT_EQ(removeCodeSeparators(prev), prev);
    tx.Inputs[2].ScriptSig = *SignP2PKH(tx, 2, prev, k);
    EXPECT_TRUE(VerifyP2PKH(tx, 2, prev).has_value());
    break;
  }
}

// Rows with two faults pin the order of the checks. Twenty zero bytes are bad DER with hash type
// 00 and must give ErrHashType; a key off the curve also misses the key hash and must give
// ErrBadPubKey.
TEST(P2PKH, VerifyErrorsInOrder) {
  const PrivateKey key = KeyOf(7);
  const Bytes prev = PrevScriptFor(key);
  types::Tx base = ThreeInputTx();
  const Bytes good = *SignP2PKH(base, 1, prev, key);
  const Parts parts = Split(good);
  Bytes sigItem = parts.der;
  sigItem.push_back(0x01);
  auto [r, s] = RS(parts.der);
  const Bytes rPart = DerInt(Minimal(r));
  const Bytes sPart = DerInt(Minimal(s));

  Bytes uncompressed(65, 0x04);
  Bytes notOnCurve;
  for (uint8_t x = 1;; ++x) {  // an x coordinate with no point on the curve
    Bytes cand(33, 0);
    cand[0] = 0x02;
    cand[32] = x;
    types::Tx t = base;
    t.Inputs[1].ScriptSig = Assemble(sigItem, cand);
    // The script is built from the candidate's own hash, so a hash mismatch cannot hide the
    // result. A candidate that is on the curve fails later with another error, and the loop goes
    // on.
    auto st = VerifyP2PKH(t, 1, P2PKHScript(Hash160(cand)));
    if (!st && st.error() == ErrBadPubKey) {
      notOnCurve = cand;
      break;
    }
  }
  // Prefix 04 belongs to 65-byte uncompressed keys; here the length stays 33 and only the prefix
  // is unacceptable.
  Bytes prefix04 = parts.pub;
  prefix04[0] = 0x04;
  const PubKey other = *CompressedPubKey(KeyOf(8));
  const Bytes otherPub(other.begin(), other.end());

  // The signature is taken by value, so appending the hash type leaves the caller's bytes
  // unchanged.
  auto withSig = [&](Bytes der, uint8_t hashType = 0x01) {
    der.push_back(hashType);
    return Assemble(der, parts.pub);
  };
  // If s satisfies the ECDSA equation, so does the order minus s. This signature is mathematically
  // valid and is refused only for being the high one of the two.
  Bytes highS = Der(rPart, DerInt(Minimal(kOrder - s)));
  // 4c is OP_PUSHDATA1, which takes an explicit length byte. The item is short enough for a direct
  // push, so this spelling is not the shortest one.
  Bytes pushData1 = {0x4c, static_cast<uint8_t>(sigItem.size())};
  pushData1.insert(pushData1.end(), sigItem.begin(), sigItem.end());
  Bytes pubPush = PushData(parts.pub);
  pushData1.insert(pushData1.end(), pubPush.begin(), pubPush.end());
  Bytes extraOp0 = good;
  extraOp0.push_back(0x00);
  Bytes negR = Der(DerInt(Bytes(32, 0x80)), sPart);  // high bit without padding
  // Minimal has already added any zero byte that r needs, so one more is superfluous padding.
  Bytes paddedValue = Minimal(r);
  paddedValue.insert(paddedValue.begin(), 0x00);
  const Bytes paddedR = DerInt(paddedValue);
  Bytes orderR = DerInt(Minimal(kOrder));
  Bytes aboveOrderS = DerInt(Minimal(kOrder + 5));
  // The extra byte lies after the sequence, whose stated length is unchanged; the next variant
  // instead claims one byte more than is present.
  Bytes trailing = parts.der;
  trailing.push_back(0x00);
  Bytes badTotal = parts.der;
  badTotal[1] += 1;
  // With r one byte longer, its value swallows the tag of s, and the length byte of s stands where
  // the tag is expected.
  Bytes badRLen = parts.der;
  badRLen[3] += 1;
  Bytes notSeq = parts.der;
  notSeq[0] = 0x31;

  struct Case {
    const char* name;
    int64_t index;
    Bytes prevScript;
    Bytes scriptSig;
    const base::Error* err;
  } cases[] = {
      {"good", 1, prev, good, nullptr},
      {"index -1", -1, prev, good, &ErrInputIndex},
      {"index 3", 3, prev, good, &ErrInputIndex},
      {"prev not P2PKH", 1, Bytes{0x51}, good, &ErrNotP2PKH},
      {"empty scriptSig", 1, prev, {}, &ErrScriptSigShape},
      {"one push", 1, prev, PushData(sigItem), &ErrScriptSigShape},
      {"PUSHDATA1 signature", 1, prev, pushData1, &ErrScriptSigShape},
      {"extra OP_0", 1, prev, extraOp0, &ErrScriptSigShape},
      {"push past end", 1, prev, Bytes(good.begin(), good.end() - 1), &ErrScriptSigShape},
      {"74-byte item", 1, prev, Assemble(Bytes(74, 0x01), parts.pub), &ErrBadDER},
      {"8-byte item", 1, prev, Assemble(Bytes(8, 0x01), parts.pub), &ErrBadDER},
      {"hash type 81", 1, prev, withSig(parts.der, 0x81), &ErrHashType},
      {"hash type 00 with bad DER", 1, prev, Assemble(Bytes(20, 0x00), parts.pub), &ErrHashType},
      {"high S", 1, prev, withSig(highS), &ErrHighS},
      {"negative r", 1, prev, withSig(negR), &ErrBadDER},
      {"zero r", 1, prev, withSig(Der(DerInt({0x00}), sPart)), &ErrBadDER},
      {"zero s", 1, prev, withSig(Der(rPart, DerInt({0x00}))), &ErrBadDER},
      {"r = order", 1, prev, withSig(Der(orderR, sPart)), &ErrBadDER},
      {"s above order", 1, prev, withSig(Der(rPart, aboveOrderS)), &ErrBadDER},
      {"padded r", 1, prev, withSig(Der(paddedR, sPart)), &ErrBadDER},
      {"trailing byte", 1, prev, withSig(trailing), &ErrBadDER},
      {"total length", 1, prev, withSig(badTotal), &ErrBadDER},
      {"r length", 1, prev, withSig(badRLen), &ErrBadDER},
      {"not a sequence", 1, prev, withSig(notSeq), &ErrBadDER},
      {"65-byte key", 1, prev, Assemble(sigItem, uncompressed), &ErrBadPubKey},
      {"prefix 04", 1, prev, Assemble(sigItem, prefix04), &ErrBadPubKey},
      {"not on curve", 1, prev, Assemble(sigItem, notOnCurve), &ErrBadPubKey},
      {"other key", 1, prev, Assemble(sigItem, otherPub), &ErrPubKeyHash},
      {"other input", 0, prev, good, &ErrSigVerify},
  };
  for (const auto& c : cases) {
    types::Tx tx = base;
    // An index out of range has no input to fill, so the script goes to input 1, where it would be
    // valid. Only the index argument can then cause the error.
    size_t slot = c.index >= 0 && c.index < 3 ? static_cast<size_t>(c.index) : 1;
    tx.Inputs[slot].ScriptSig = c.scriptSig;
    auto st = VerifyP2PKH(tx, c.index, c.prevScript);
    if (c.err == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_TRUE(st.error() == *c.err) << c.name << ": " << st.error().Message();
    }
  }
}

TEST(P2PKH, SignRefusesBadIndexAndKey) {
  types::Tx tx = ThreeInputTx();
  auto r = SignP2PKH(tx, 3, PrevScriptFor(KeyOf(1)), KeyOf(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == ErrInputIndex);
  EXPECT_FALSE(SignP2PKH(tx, 0, PrevScriptFor(KeyOf(1)), PrivateKey{}).has_value());
  PrivateKey order{};
  Bytes ob = BigToBE(kOrder);
  // The order starts with ff and fills all 32 bytes, so copying from the front aligns it. A
  // shorter number would have to be placed at the end of the array.
  std::copy(ob.begin(), ob.end(), order.begin());
  EXPECT_FALSE(CompressedPubKey(order).has_value());
}

}  // namespace
}  // namespace quarlex::consensus
