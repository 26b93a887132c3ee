/*
 * Checks the hash against fixed digests: plain input, input lengths around a block boundary with
 * personalisation, and a keyed and salted digest. The boundary test also feeds the same bytes one
 * at a time and expects the same result, which ties the buffering in Update to the one-shot Hash.
 */
#include "pow/blake2b/blake2b.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/hex.h"

namespace quarlex::pow::blake2b {
namespace {

std::span<const uint8_t> Str(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Blake2b, KnownAnswers) {
  std::vector<uint8_t> out(64);
  Hash({}, out);
  EXPECT_EQ(base::HexEncode(out),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
            "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
  Hash(Str("abc"), out);
  EXPECT_EQ(base::HexEncode(out),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

// Lengths around the 128-byte block, 50-byte output, Zcash's Equihash
// personalisation; values from Python's hashlib.blake2b.
TEST(Blake2b, PersonalisedAtBlockBoundaries) {
  // Eight characters are followed by 200 and 9 as little-endian 32-bit numbers, the same layout
  // that the Equihash code builds for (200,9).
  const uint8_t person[16] = {'Z', 'c', 'a', 's', 'h', 'P', 'o', 'W', 200, 0, 0, 0, 9, 0, 0, 0};
  // A length of 127 leaves the buffer short, 128 fills it exactly and leaves it for Final, 129
  // forces the first block out, and 256 ends on a second full block.
  struct Case {
    size_t n;
    const char* want;
  };
  const Case cases[] = {
      {127, "f3e9b95cf0fd6b2be08b433de01d13845ec43b3608da68a93647b82b5ec9e1a80d1f00a4851238db5ed156b061808ae11f47"},
      {128, "36657063e8c5fd279d528d33ef3bb5a76cae4c11446768ad0f3791052044e9c3a9df79a2e4ba4ca978536b1cbb14d6eaf405"},
      {129, "4850e34df3405419ae08bf3266290505dccfababfacf6bef0310c4af8ef78c3bb4a88b191c1faf6bff010b200c5c8cbfd279"},
      {256, "9dbb571776888aa13ff24ea4b3cd1d10fa414977f1746951a8450da2f24c20961e7166b63daeab15bfc9919a8c988df0e555"},
  };
  std::vector<uint8_t> msg(256);
  for (int i = 0; i < 256; ++i) msg[i] = static_cast<uint8_t>(i);
  for (const auto& c : cases) {
    std::vector<uint8_t> out(50);
    Hash(std::span(msg).first(c.n), out, person);
    EXPECT_EQ(base::HexEncode(out), c.want) << c.n;
    // Byte-by-byte updates give the same digest.
    Blake2b b(50, {}, {}, person);
    for (size_t i = 0; i < c.n; ++i) b.Update(std::span(msg).subspan(i, 1));
    std::vector<uint8_t> out2(50);
    b.Final(out2);
    EXPECT_EQ(out2, out) << c.n;
  }
}

TEST(Blake2b, KeyAndSalt) {
  // The key has the maximum length of 64 bytes and still fills just half of its block, so the zero
  // padding is covered as well.
  std::string key(64, 'k'), salt(16, 's');
  Blake2b b(32, Str(key), Str(salt));
  b.Update(Str("msg"));
  std::vector<uint8_t> out(32);
  b.Final(out);
  EXPECT_EQ(base::HexEncode(out), "7d7c4afa607b6d5f100f528973f5195d0df3983f78154e6a8007424bf7320d48");
}

}  // namespace
}  // namespace quarlex::pow::blake2b
