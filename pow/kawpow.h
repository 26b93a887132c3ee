#pragma once
// The KawPoW proof of work of 124-byte KawPoW parent headers, verified in
// light mode over the epoch data:
//
//   offset  size  field
//        0     4  version
//        4    32  previous block hash
//       36    32  merkle root
//       68     4  time
//       72     4  bits
//       76     4  nonce32 (not covered by the hash)
//       80     4  height
//       84     8  nonce64
//       92    32  mix hash
//
// Every 32-byte result here (mix and final hash) is in external form: the
// eight KawPoW words written little-endian, then the 32 bytes reversed, so
// that HashToBig gives the final hash's numeric value.

#include <cstdint>
#include <span>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/sha256.h"
#include "pow/kawpow_progpow.h"

namespace quarlex::pow {

inline constexpr size_t kKawPowHeaderSize = 124;

struct KawPowResult {
  base::Digest32 mix;
  base::Digest32 final;
};

// Double SHA-256 of data[0..76) followed by the height data[80..84). Inputs
// shorter than 84 bytes are refused (ErrWrongHeaderLength).
base::Result<base::Digest32> KawPowHeaderHash(base::ByteView data);

// Mix and final hash of a header whose first 76 bytes come from header80
// (at least 80 bytes; more are accepted and ignored), at the given height and
// nonce. The miner's path: a parent built from these fields and the mix
// passes kawpowHash.
base::Result<KawPowResult> KawPowCompute(base::ByteView header80, uint32_t height, uint64_t nonce);

// The final hash of a 124-byte header from its stated mix hash, without the
// epoch data: cheap, and trusts the mix.
base::Result<base::Digest32> KawPowFinalNoVerify(base::ByteView data);

// The full check of a 124-byte header: recomputes the mix from the epoch data,
// fails with ErrKawPowMixMismatch when it differs from the stated one, and
// returns the final hash.
base::Result<base::Digest32> kawpowHash(base::ByteView data);

// The shared core over a header hash as KawPowHeaderHash returns it; results
// as KawPoW words.
struct kawpowWords {
  Words8 mix;
  Words8 final;
};
base::Result<kawpowWords> kawpowCompute(uint32_t height, uint64_t nonce,
                                        const base::Digest32& headerHash);

// Byte orders: the header hash enters reversed and read as little-endian
// words; words leave in external form (see above).
Words8 headerWordsOf(const base::Digest32& headerHash);
base::Digest32 externalForm(const Words8& words);
Words8 wordsOfExternal(std::span<const uint8_t, 32> external);

}  // namespace quarlex::pow
