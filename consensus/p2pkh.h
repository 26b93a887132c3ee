#pragma once
// Verifying and signing P2PKH inputs with secp256k1 ECDSA (strict DER, low S,
// RFC 6979 nonces, compressed keys only).

#include <array>
#include <cstdint>

#include "consensus/script.h"
#include "core/types/tx.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace quarlex::consensus {

inline const base::Error ErrNotP2PKH = base::Error::Fixed("script: prev output is not P2PKH");
inline const base::Error ErrScriptSigShape =
    base::Error::Fixed("script: scriptSig must be <sig> <pubkey> pushes");
inline const base::Error ErrHashType = base::Error::Fixed("script: hash type must be SIGHASH_ALL");
inline const base::Error ErrBadDER = base::Error::Fixed("script: bad DER signature");
inline const base::Error ErrHighS = base::Error::Fixed("script: non-canonical high-S signature");
inline const base::Error ErrBadPubKey =
    base::Error::Fixed("script: pubkey must be a valid compressed secp256k1 key");
inline const base::Error ErrPubKeyHash = base::Error::Fixed("script: pubkey hash mismatch");
inline const base::Error ErrSigVerify = base::Error::Fixed("script: signature verification failed");
inline const base::Error ErrInputIndex = base::Error::Fixed("script: input index out of range");

using PrivateKey = std::array<uint8_t, 32>;
using PubKey = std::array<uint8_t, 33>;

// The compressed public key of a secret key; fails for a key that is zero or
// not below the group order.
base::Result<PubKey> CompressedPubKey(const PrivateKey& key);

// Whether input `index` of tx validly spends an output with script prevScript.
base::Status VerifyP2PKH(const types::Tx& tx, int64_t index, base::ByteView prevScript);

// The scriptSig <DER signature + 01> <compressed public key> for input
// `index`. The key is not checked against the key hash of prevScript.
base::Result<base::Bytes> SignP2PKH(const types::Tx& tx, int64_t index, base::ByteView prevScript,
                                    const PrivateKey& key);

}  // namespace quarlex::consensus
