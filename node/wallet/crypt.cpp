/*
 * Turns a passphrase into a 32-byte key with scrypt, and uses such a key to encrypt and open byte
 * strings with AES-256-GCM. A caller derives the key with kdf from the record's salt and costs,
 * builds the additional data with sealAAD and hands both to aesGcmSeal or aesGcmOpen. Opening
 * succeeds when key, nonce and additional data equal those used for sealing. Bad parameters and a
 * failed tag come back as error results, while a cipher failure during sealing panics.
 */
#include "node/wallet/crypt.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <memory>

#include "internal/base/hex.h"

namespace quarlex::wallet {
namespace {

void initSodium() {
  // The static makes sodium_init run once, even when several threads arrive together. It returns 1
  // if the library was already initialised, so a negative result alone counts as failure.
  static const bool ok = sodium_init() >= 0;
  if (!ok) base::Panic("wallet: libsodium cannot be initialised");
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

constexpr size_t kTag = 16;

}  // namespace

base::Result<CipherKey> kdf(std::string_view passphrase, const cryptedSeed& rec) {
  auto salt = base::HexDecode(rec.salt);
  if (!salt) return base::Fail(salt.error());
  // An empty cipher name passes as well as aes-256-gcm. The upper bounds come before any work
  // because scrypt needs about 128 * n * r bytes: n = 32768 with r = 8 takes 32 MiB.
  if (rec.kdf != "scrypt" || (rec.cipher != "aes-256-gcm" && !rec.cipher.empty()) ||
      rec.n < 2 || rec.n > 1048576 || rec.r < 1 || rec.r > 32 || rec.p < 1 || rec.p > 16) {
    return base::Fail("wallet: unsupported KDF parameters");
  }
  // A power of two has a single bit set, so 16384 & 16383 is 0 and passes, while 3 & 2 is 2 and is
  // refused.
  if ((rec.n & (rec.n - 1)) != 0) return base::Fail("scrypt: N must be > 1 and a power of 2");
  initSodium();
  CipherKey key;
  if (crypto_pwhash_scryptsalsa208sha256_ll(
          reinterpret_cast<const uint8_t*>(passphrase.data()), passphrase.size(), salt->data(),
          salt->size(), static_cast<uint64_t>(rec.n), static_cast<uint32_t>(rec.r),
          static_cast<uint32_t>(rec.p), key.data(), key.size()) != 0) {
    return base::Fail("scrypt: key derivation failed");
  }
  return key;
}

base::Status randomBytes(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    return base::Fail("wallet: secure random source failed");
  }
  return base::Ok();
}

base::Bytes sealAAD(std::string_view network) {
  base::Bytes aad;
  aad.reserve(SealLabel.size() + network.size());
  for (char c : SealLabel) aad.push_back(static_cast<uint8_t>(c));
  for (char c : network) aad.push_back(static_cast<uint8_t>(c));
  return aad;
}

base::Bytes aesGcmSeal(const CipherKey& key, base::ByteView nonce, base::ByteView aad,
                       base::ByteView plain) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  base::Bytes out(plain.size() + kTag);
  int len = 0;
  int total = 0;
  // The cipher is chosen first without key or nonce, since the nonce length must be set before the
  // nonce is loaded. The update with a null output feeds in the additional data, which is
  // authenticated but not written to out.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(),
                        static_cast<int>(plain.size())) != 1) {
    base::Panic("wallet: AES-256-GCM encryption failed");
  }
  total = len;
  // The tag exists only after Final, so it is fetched last and placed behind the ciphertext: a
  // 32-byte seed gives 48 bytes.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, out.data() + plain.size()) != 1) {
    base::Panic("wallet: AES-256-GCM encryption failed");
  }
  return out;
}

base::Status aesGcmOpen(const CipherKey& key, base::ByteView nonce, base::ByteView aad,
                        base::ByteView sealed, base::Bytes& plain) {
  static const base::Error kAuth = base::Error::Fixed("cipher: message authentication failed");
  plain.clear();
  if (sealed.size() < kTag) return base::Fail(kAuth);
  const size_t n = sealed.size() - kTag;
  base::Bytes out(n);
  std::array<uint8_t, kTag> tag;
  std::copy(sealed.begin() + n, sealed.end(), tag.begin());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                                nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(),
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1;
  if (ok) {
    int fin = 0;
    // Final checks the tag set above; until it succeeds the bytes in out are unauthenticated and
    // must not reach the caller.
    ok = EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) == 1;
  }
  if (!ok) {
    // The buffer may already hold decrypted bytes, so it is wiped before the error return; plain
    // stays empty.
    Wipe(out.data(), out.size());
    return base::Fail(kAuth);
  }
  plain = std::move(out);
  return base::Ok();
}

}  // namespace quarlex::wallet
