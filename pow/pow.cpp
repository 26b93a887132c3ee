/*
 * Picks the hash function for an algorithm number and decides whether the resulting hash meets a
 * target. Hash checks the input length for the 80-byte algorithms before hashing, while Verify
 * validates the target, calls Hash and compares through HashToBig. Kawpow takes an extra step in
 * Verify, a cheap test of the stated mix that must come before the costly full check. Failures
 * travel back as error results, distinct from a plain false.
 */
#include "pow/pow.h"

#include <sodium.h>

#include "core/types/algo.h"
#include "internal/base/format.h"
#include "pow/groestl/groestl.h"
#include "pow/kawpow.h"
#include "pow/x11/x11.h"

namespace quarlex::pow {
namespace {

constexpr size_t kHeaderSize = 80;

// The algorithms that hash an 80-byte header directly.
template <class F>
base::Result<base::Digest32> hash80(int algo, base::ByteView data, F&& f) {
  // Checked before f runs, so f can rely on exactly 80 bytes.
  if (data.size() != kHeaderSize) {
    return base::Fail(base::Errorf("%w: %s needs %d bytes, got %d", ErrWrongHeaderLength,
                                   types::AlgoName(algo), kHeaderSize, data.size()));
  }
  return f(data);
}

}  // namespace

// Accepts data of any length itself; the 80-byte rule is applied by Hash, which wraps this call in
// hash80.
base::Result<base::Digest32> scryptHash(base::ByteView data) {
  // sodium_init selects the fastest salsa20/8 core for this processor.
  static const bool sodiumReady = sodium_init() >= 0;
  (void)sodiumReady;
  base::Digest32 out;
  if (crypto_pwhash_scryptsalsa208sha256_ll(data.data(), data.size(), data.data(), data.size(),
                                            1024, 1, 1, out.data(), out.size()) != 0) {
    return base::Fail("pow: scrypt failed");
  }
  return out;
}

base::Result<base::Digest32> Hash(int algo, base::ByteView data) {
  switch (algo) {
    case types::AlgoSha256d:
      return hash80(algo, data, [](base::ByteView d) -> base::Result<base::Digest32> {
        return base::DoubleSha256(d);
      });
    case types::AlgoScrypt:
      return hash80(algo, data, scryptHash);
    // Not wrapped in hash80, since kawpow input is 124 bytes rather than 80.
    case types::AlgoKawpow:
      return kawpowHash(data);
    case types::AlgoX11:
      return hash80(algo, data,
                    [](base::ByteView d) -> base::Result<base::Digest32> { return x11::Sum(d); });
    case types::AlgoGroestl:
      return hash80(algo, data, [](base::ByteView d) -> base::Result<base::Digest32> {
        return groestl::GroestlcoinHash(d);
      });
    // Known algorithms that are refused whatever the data length, with an error distinct from that
    // for an unknown number.
    case types::AlgoEquihash200:
    case types::AlgoEquihash144:
    case types::AlgoRandomx:
      return base::Fail(base::Errorf("%w: %s", ErrAlgorithmNotSupported, types::AlgoName(algo)));
    default:
      return base::Fail(base::Errorf("%w: %d", ErrNoSuchAlgorithm, algo));
  }
}

base::Result<bool> Verify(int algo, base::ByteView data, const mpz_class* target) {
  // Comes before any look at algo or data, so a bad target wins over every other error. Zero is
  // allowed, and only an all-zero hash meets it.
  if (target == nullptr || sgn(*target) < 0) return base::Fail("pow: invalid target");
  if (algo == types::AlgoKawpow) {
    // The stated mix gives the final hash cheaply; only a header that would
    // meet the target is worth the epoch data and the full mix.
    auto final = KawPowFinalNoVerify(data);
    if (!final) return base::Fail(final.error());
    if (HashToBig(*final) > *target) return false;
  }
  // For kawpow this recomputes the mix, so a false mix that passed the test above ends as an
  // error, not as false.
  auto h = Hash(algo, data);
  if (!h) return base::Fail(h.error());
  return HashToBig(*h) <= *target;
}

mpz_class HashToBig(const base::Digest32& hash) {
  mpz_class v;
  // 32 one-byte words, least significant first.
  mpz_import(v.get_mpz_t(), hash.size(), -1, 1, 0, 0, hash.data());
  return v;
}

}  // namespace quarlex::pow
