#pragma once
// The encrypted seed: scrypt over the passphrase and a random salt gives a
// 32-byte key; AES-256-GCM seals the seed with the seal label and the
// network name as additional data, so a record opens only on its network.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "node/wallet/secret.h"

namespace quarlex::wallet {

// Start of the additional authenticated data of every seal; never changes.
inline constexpr std::string_view SealLabel = "quarlex seed v1";
static_assert(SealLabel.size() == 15);

// Parameters written by seal.
inline constexpr int64_t SealN = 32768;
inline constexpr int64_t SealR = 8;
inline constexpr int64_t SealP = 1;

// The "crypted" record of the wallet file, as stored (hexadecimal texts).
struct cryptedSeed {
  std::string kdf;
  std::string cipher;
  int64_t n = 0;
  int64_t r = 0;
  int64_t p = 0;
  std::string salt;
  std::string nonce;
  std::string ct;

  friend bool operator==(const cryptedSeed&, const cryptedSeed&) = default;
};

using CipherKey = Secret<32>;

// The record's key for the passphrase: checks the record's parameters, then
// runs scrypt.
base::Result<CipherKey> kdf(std::string_view passphrase, const cryptedSeed& rec);

// Bytes from the operating system's secure random source.
base::Status randomBytes(uint8_t* out, size_t n);

// AES-256-GCM with a 12-byte nonce: the ciphertext followed by the 16-byte
// tag. open fails (without detail) when the tag does not verify.
base::Bytes aesGcmSeal(const CipherKey& key, base::ByteView nonce, base::ByteView aad,
                       base::ByteView plain);
base::Status aesGcmOpen(const CipherKey& key, base::ByteView nonce, base::ByteView aad,
                        base::ByteView sealed, base::Bytes& plain);

// The additional data for a network: the seal label and the network name.
base::Bytes sealAAD(std::string_view network);

}  // namespace quarlex::wallet
