/*
 * Signs and verifies transaction inputs that spend pay-to-public-key-hash outputs, leaving the
 * curve arithmetic to libsecp256k1. SignP2PKH produces two pushes, the DER signature with its
 * hash-type byte and then the compressed public key, and VerifyP2PKH takes apart that same shape.
 * Both derive the digest from the transaction, the index and the previous script, so a signature
 * holds only if these agree. Verification stops at the first failed check, so the order of checks
 * decides which error an input with several defects reports.
 */
#include "consensus/p2pkh.h"

#include <openssl/rand.h>
#include <secp256k1.h>

#include <algorithm>

#include "consensus/sighash.h"
#include "internal/base/format.h"

namespace quarlex::consensus {

namespace {

// One context for the whole process, randomised once against side channels
// and only read afterwards (the library allows concurrent use of a const
// context).
const secp256k1_context* Ctx() {
  // A local static is initialised once even when threads race to the first call, so no caller gets
  // a context that is not yet randomised.
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (c == nullptr) base::Panic("consensus: cannot create the secp256k1 context");
    unsigned char seed[32];
    if (RAND_bytes(seed, sizeof seed) != 1 || secp256k1_context_randomize(c, seed) != 1) {
      base::Panic("consensus: cannot randomise the secp256k1 context");
    }
    return c;
  }();
  return ctx;
}

bool IndexInRange(const types::Tx& tx, int64_t index) {
  return index >= 0 && static_cast<uint64_t>(index) < tx.Inputs.size();
}

// Strict DER: the library's parser enforces the encoding rules but turns a
// negative, zero or out-of-range r or s into zero; those are refused here.
bool ParseStrictDER(base::ByteView der, secp256k1_ecdsa_signature* sig) {
  if (secp256k1_ecdsa_signature_parse_der(Ctx(), sig, der.data(), der.size()) != 1) return false;
  // The compact form is r in the first 32 bytes and s in the last 32, which makes each easy to
  // test for zero.
  unsigned char compact[64];
  secp256k1_ecdsa_signature_serialize_compact(Ctx(), compact, sig);
  auto zero = [](const unsigned char* p) {
    return std::all_of(p, p + 32, [](auto b) { return b == 0; });
  };
  return !zero(compact) && !zero(compact + 32);
}

}  // namespace

base::Result<PubKey> CompressedPubKey(const PrivateKey& key) {
  secp256k1_pubkey pub;
  if (secp256k1_ec_seckey_verify(Ctx(), key.data()) != 1 ||
      secp256k1_ec_pubkey_create(Ctx(), &pub, key.data()) != 1) {
    return base::Fail("script: invalid private key");
  }
  PubKey out;
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(Ctx(), out.data(), &len, &pub, SECP256K1_EC_COMPRESSED);
  return out;
}

base::Status VerifyP2PKH(const types::Tx& tx, int64_t index, base::ByteView prevScript) {
  if (!IndexInRange(tx, index)) return base::Fail(ErrInputIndex);
  auto keyHash = ExtractP2PKH(prevScript);
  if (!keyHash) return base::Fail(ErrNotP2PKH);
  auto items = parsePushes(tx.Inputs[static_cast<size_t>(index)].ScriptSig);
  if (!items || items->size() != 2) return base::Fail(ErrScriptSigShape);
  base::ByteView sigItem = (*items)[0];
  base::ByteView pubItem = (*items)[1];

  // The limits include the hash-type byte: DER takes 8 bytes with one-byte r and s, and 72 with
  // 33-byte ones. The lower limit also makes back() and the subtraction below valid.
  if (sigItem.size() < 9 || sigItem.size() > 73) return base::Fail(ErrBadDER);
  if (sigItem.back() != SigHashAll) return base::Fail(ErrHashType);
  secp256k1_ecdsa_signature sig;
  if (!ParseStrictDER(sigItem.first(sigItem.size() - 1), &sig)) return base::Fail(ErrBadDER);
  // normalize reports 1 when S was above half the order.
  if (secp256k1_ecdsa_signature_normalize(Ctx(), nullptr, &sig) == 1) return base::Fail(ErrHighS);

  secp256k1_pubkey pub;
  // The parser alone would also take 65-byte uncompressed keys, so the length and prefix are
  // tested first.
  if (pubItem.size() != 33 || (pubItem[0] != 0x02 && pubItem[0] != 0x03) ||
      secp256k1_ec_pubkey_parse(Ctx(), &pub, pubItem.data(), pubItem.size()) != 1) {
    return base::Fail(ErrBadPubKey);
  }
  // This ties the key to the output being spent; otherwise a valid signature by an unrelated key
  // would pass.
  if (Hash160(pubItem) != *keyHash) return base::Fail(ErrPubKeyHash);

  types::Hash digest = signatureHash(tx, index, prevScript, SigHashAll);
  if (secp256k1_ecdsa_verify(Ctx(), &sig, digest.data(), &pub) != 1) {
    return base::Fail(ErrSigVerify);
  }
  return base::Ok();
}

base::Result<base::Bytes> SignP2PKH(const types::Tx& tx, int64_t index, base::ByteView prevScript,
                                    const PrivateKey& key) {
  if (!IndexInRange(tx, index)) return base::Fail(ErrInputIndex);
  auto pub = CompressedPubKey(key);
  if (!pub) return base::Fail(pub.error());
  types::Hash digest = signatureHash(tx, index, prevScript, SigHashAll);
  secp256k1_ecdsa_signature sig;
  // RFC 6979 derives the nonce from the key and digest, so signing again gives the same bytes. The
  // library returns the low-S form, which VerifyP2PKH demands.
  if (secp256k1_ecdsa_sign(Ctx(), &sig, digest.data(), key.data(), secp256k1_nonce_function_rfc6979,
                           nullptr) != 1) {
    return base::Fail("script: signing failed");
  }
  unsigned char der[80];
  // Holds the buffer's capacity going in and the encoded length coming out.
  size_t derLen = sizeof der;
  secp256k1_ecdsa_signature_serialize_der(Ctx(), der, &derLen, &sig);
  base::Bytes sigItem(der, der + derLen);
  sigItem.push_back(SigHashAll);
  base::Bytes out = PushData(sigItem);
  base::Bytes pubPush = PushData(*pub);
  out.insert(out.end(), pubPush.begin(), pubPush.end());
  return out;
}

}  // namespace quarlex::consensus
