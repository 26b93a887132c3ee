/*
 * Compares the sponge and its two Keccak wrappers with fixed digests in hex. The tests vary rate,
 * padding byte, message length and output length in turn, so that absorbing, padding and repeated
 * squeezing are each exercised.
 */
#include "pow/keccakf/keccakf.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "internal/base/hex.h"

namespace quarlex::pow::keccakf {
namespace {

// The span borrows the string's bytes, so the string must outlive it; a temporary lasts until the
// end of the full call expression.
std::span<const uint8_t> Str(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Keccak, KnownAnswers) {
  std::array<uint8_t, 32> h;
  // An empty message absorbs no full block, so this digest comes from one permutation of the
  // padding alone.
  Keccak256({}, h);
  EXPECT_EQ(base::HexEncode(h), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  std::array<uint8_t, 64> h5;
  Keccak512({}, h5);
  EXPECT_EQ(base::HexEncode(h5),
            "0eab42de4c3ceb9235fc91acffe746b29c29a8c366b7c60e4e67c466f36a4304"
            "c00fa9caf9d87976ba469bcbe06713b435f091ef2769fb160cdab33d3670680e");
  // SHA3-256 through the same sponge with 0x06 padding.
  std::array<uint8_t, 32> s3;
  Sponge(136, 0x06, Str("abc"), s3);
  EXPECT_EQ(base::HexEncode(s3), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
}

TEST(Keccak, RateBoundaries) {
  // Messages of rate-1, rate and rate+1 bytes take different padding paths
  // (SHA3-256 of 'a' * n, from OpenSSL).
  struct Case {
    size_t n;
    const char* want;
  };
  // With 135 bytes both padding marks fall into the last byte, 0x06 ^ 0x80 = 0x86. With 136 a
  // second block holds only padding, and with 137 it starts with one message byte.
  const Case cases[] = {
      {135, "8094bb53c44cfb1e67b7c30447f9a1c33696d2463ecc1d9c92538913392843c9"},
      {136, "3fc5559f14db8e453a0a3091edbd2bc25e11528d81c66fa570a4efdcc2695ee1"},
      {137, "f8d6846cedd2ccfadf15c5879ef95af724d799eed7391fb1c91f95344e738614"},
  };
  for (const auto& c : cases) {
    std::string msg(c.n, 'a');
    std::array<uint8_t, 32> out;
    Sponge(136, 0x06, Str(msg), out);
    EXPECT_EQ(base::HexEncode(out), c.want) << c.n;
  }
}

TEST(Keccak, SqueezesSeveralBlocks) {
  // SHAKE128 of the empty message, 200 bytes: more than one 168-byte block.
  std::vector<uint8_t> out(200);
  // The first pass yields 168 bytes, and the second, after another permutation, the remaining 32.
  Sponge(168, 0x1f, {}, out);
  EXPECT_EQ(base::HexEncode(out), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef263cb1eea988004b93103cfb0aeefd2a686e01fa4a58e8a3639ca8a1e3f9ae57e235b8cc873c23dc62b8d260169afa2f75ab916a58d974918835d25e6a435085b2badfd6dfaac359a5efbb7bcc4b59d538df9a04302e10c8bc1cbf1a0b3a5120ea17cda7cfad765f5623474d368ccca8af0007cd9f5e4c849f167a580b14aabdefaee7eef47cb0fca9767be1fda69419dfb927e9df07348b196691abaeb580b32def58538b8d23f877");
}

}  // namespace
}  // namespace quarlex::pow::keccakf
