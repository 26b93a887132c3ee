// OpenSSL's low-level SHA-256 avoids the per-call algorithm fetch of the EVP
// interface and uses the CPU's SHA extensions when present.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "internal/base/sha256.h"

#include <openssl/sha.h>

namespace quarlex::base {

static_assert(sizeof(SHA256_CTX) <= 128, "state buffer too small");

// The one-shot SHA256() of OpenSSL 3 fetches the algorithm on every call, which
// costs several times the hash itself on short inputs; the context calls do not.
Digest32 Sha256(ByteView data) {
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, data.data(), data.size());
  Digest32 out;
  SHA256_Final(out.data(), &c);
  return out;
}

Digest32 DoubleSha256(ByteView data) { return Sha256(Sha256(data)); }

Sha256Ctx::Sha256Ctx() { SHA256_Init(reinterpret_cast<SHA256_CTX*>(state_)); }

void Sha256Ctx::Write(ByteView data) {
  SHA256_Update(reinterpret_cast<SHA256_CTX*>(state_), data.data(), data.size());
}

Digest32 Sha256Ctx::Finish() {
  Digest32 out;
  SHA256_Final(out.data(), reinterpret_cast<SHA256_CTX*>(state_));
  return out;
}

}  // namespace quarlex::base
