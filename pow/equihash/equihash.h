#pragma once
// Equihash solution check in Zcash's form (collision, ordering and
// distinctness tests over the index tree of a minimally encoded solution),
// with BLAKE2b personalised by the parent coin's 8-byte prefix and (n, k).
// Also the personalised BLAKE2b-256 that the Zcash transaction digests use.
// Nothing is cached between calls; every function may run on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/sha256.h"
#include "pow/blake2b/blake2b.h"

namespace quarlex::pow::equihash {

inline const base::Error ErrEquihashParams = base::Error::Fixed("equihash: invalid parameters");
inline const base::Error ErrEquihashSolutionSize =
    base::Error::Fixed("equihash: wrong solution size");
inline const base::Error ErrEquihashCollision =
    base::Error::Fixed("equihash: invalid collision length between StepRows");
inline const base::Error ErrEquihashOrder =
    base::Error::Fixed("equihash: index tree incorrectly ordered");
inline const base::Error ErrEquihashDuplicate = base::Error::Fixed("equihash: duplicate indices");
inline const base::Error ErrEquihashRoot =
    base::Error::Fixed("equihash: root hash of tree is non-zero");

// Equihash parameters (n, k); only NewParams makes them, so a Params value is
// always valid.
class Params {
 public:
  int N;
  int K;

  int CollisionBitLength() const { return N / (K + 1); }
  int CollisionByteLength() const { return (CollisionBitLength() + 7) / 8; }
  size_t SolutionIndices() const { return size_t{1} << K; }
  size_t SolutionSize() const { return (SolutionIndices() * (CollisionBitLength() + 1)) / 8; }
  int IndicesPerHashOutput() const { return 512 / N; }
  int HashOutput() const { return IndicesPerHashOutput() * (N / 8); }

 private:
  Params(int n, int k) : N(n), K(k) {}
  friend base::Result<Params> NewParams(int n, int k);
};

base::Result<Params> NewParams(int n, int k);

// The solution length in bytes for (n, k), 0 when the parameters are invalid.
size_t SolutionSize(int n, int k);

// Checks an Equihash solution. `input` is what precedes the nonce in the
// hashed message (the first 108 bytes of a Zcash-family header); `prefix`
// names the parent coin ("ZcashPoW", "BitcoinZ", ...). No error means valid.
base::Status Verify(int n, int k, base::ByteView input, std::span<const uint8_t, 8> prefix,
                    std::span<const uint8_t, 32> nonce, base::ByteView solution);

// A personalisation text zero-padded to 16 bytes; text longer than 16 bytes
// stops the program (every personalisation is a constant of the program).
std::array<uint8_t, 16> personal16(std::string_view personal);

// A BLAKE2b-256 state personalised with `personal` (at most 16 bytes).
blake2b::Blake2b newBlake2b256(std::string_view personal);

// BLAKE2b-256 personalised with `personal` over the parts in order.
base::Digest32 blake2b256(std::string_view personal, std::initializer_list<base::ByteView> parts);

}  // namespace quarlex::pow::equihash
