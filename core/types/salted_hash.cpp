/*
 * Hashes map keys with libsodium's short hash under one random key, made on first use and shared
 * by later calls. Results differ from one process to the next, so they must not be stored or sent.
 */
#include "core/types/salted_hash.h"

#include <sodium.h>

#include <cstring>

#include "internal/base/error.h"

namespace quarlex::types {

namespace {

struct Key {
  unsigned char k[crypto_shorthash_KEYBYTES];
  Key() {
    // The library must be initialised before random bytes are drawn. Only a negative result is a
    // failure; a repeated call returns 1.
    if (sodium_init() < 0) base::Panic("libsodium failed to initialise");
    randombytes_buf(k, sizeof k);
  }
};

const unsigned char* ProcessKey() {
  // A local static is initialised once, even when several threads arrive together.
  static const Key key;
  return key.k;
}

size_t Sip(const unsigned char* data, size_t len) {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, data, len, ProcessKey());
  uint64_t v;
  std::memcpy(&v, out, sizeof v);
  return static_cast<size_t>(v);
}

}  // namespace

size_t SaltedHash::operator()(const Hash& h) const noexcept { return Sip(h.data(), h.size()); }

size_t SaltedHash::operator()(const OutPoint& o) const noexcept {
  unsigned char buf[36];
  std::memcpy(buf, o.TxID.data(), 32);
  base::StoreLE32(buf + 32, o.Index);
  return Sip(buf, sizeof buf);
}

}  // namespace quarlex::types
