/*
 * Checks which error CheckHeaderPow reports for each kind of bad header, and how it uses the
 * replaceable hash function. The main table runs with real hashing against the limits of all three
 * networks. Two further tests put a fake in place of powVerify, one recording its arguments and
 * one returning an error. The last calls the default function directly to pin its comparison at
 * the boundary.
 */
#include "consensus/pow_check.h"

#include <gtest/gtest.h>

#include "consensus/auxpow.h"
#include "consensus/compact.h"
#include "consensus/testutil/pow_swap.h"
#include "internal/base/sha256.h"

namespace quarlex::consensus {
namespace {

struct Seen {
  int algo = -1;
  size_t len = 0;
  BigInt target;
  int calls = 0;
};
// Global because PowVerifyFn is a plain function pointer, so the recorder cannot capture a local
// object.
Seen gSeen;
base::Result<bool> RecordingTrue(int algo, base::ByteView header, const BigInt& target) {
  // The new value is built from the old count before it is assigned, so calls accumulate while the
  // other fields show the latest call.
  gSeen = {algo, header.size(), target, gSeen.calls + 1};
  return true;
}
const base::Error ErrFake = base::Error::Fixed("pow: fake failure");
// Returns an error instead of false, which tells a hash that could not be computed from one that
// misses the target.
base::Result<bool> Failing(int, base::ByteView, const BigInt&) { return base::Fail(ErrFake); }

// In the versions passed here, bits 8 to 11 hold the algorithm id and bit 16 the merged-mining
// flag: 0x20010700 is algorithm 7 with the flag, 0x20000700 the same without it.
types::Header Hdr(int32_t version, uint32_t bits, uint32_t nonce = 0) {
  types::Header h;
  h.Version = version;
  h.Bits = bits;
  h.Time = 1797379300;
  h.Nonce = nonce;
  return h;
}

// A header of a directly mined algorithm on regtest bits whose hash under
// that algorithm meets (or misses) its target.
types::Header MinedRegtest(bool meets, int algo = 0) {
  types::Header h = Hdr(0x20000000, 0x207fffff);
  h.SetAlgo(algo);
  // These bits expand to 7fffff followed by 29 zero bytes, so about half of all hashes pass and a
  // nonce of either kind turns up after a few tries.
  const BigInt target = CompactToBig(h.Bits);
  while (*defaultPowVerify(algo, h.Bytes(), target) != meets) ++h.Nonce;
  return h;
}

TEST(CheckHeaderPow, Table) {
  const Params main = MainNetParams();
  const Params test = TestNetParams();
  const Params reg = RegTestParams();
  // Left empty on purpose: some rows must fail before the proof is read, and others must fail on
  // its missing parent header.
  types::AuxPow proof;
  struct Case {
    const char* name;
    const Params* p;
    types::Header h;
    const types::AuxPow* proof;
    // A null error alone does not mean success. Rows such as the zero target leave it null and
    // give only the message, so a row passes only when both are null.
    const base::Error* err;  // nullptr: passes
    const char* message;     // exact text when set
  } cases[] = {
      {"randomx without flag on testnet", &test, Hdr(0x20000700, 0x1f00ffff), nullptr,
       &ErrMergeMinedOnly, "pow: this algo can only be merged-mined (auxpow) (randomx)"},
      {"randomx without flag on regtest", &reg, Hdr(0x20000700, 0x207fffff), nullptr,
       &ErrMergeMinedOnly, nullptr},
      {"randomx on mainnet", &main, Hdr(0x20000700, 0x1f00ffff), nullptr, &ErrAlgoNotEnabled,
       "block: algo not enabled on this network at this height: randomx"},
      {"randomx flagged without proof", &test, Hdr(0x20010700, 0x1f00ffff), nullptr, &ErrAuxMissing,
       "auxpow: missing"},
      {"equihash200 flagged on mainnet", &main, Hdr(0x20010500, 0x1f07ffff), &proof,
       &ErrAlgoNotEnabled, "block: algo not enabled on this network at this height: equihash200"},
      {"algo 8", &reg, Hdr(0x20000800, 0x207fffff), nullptr, &ErrUnknownAlgo,
       "block: unknown algo"},
      {"algo 15 flagged", &reg, Hdr(0x20010f00, 0x207fffff), &proof, &ErrUnknownAlgo, nullptr},
      {"proof without flag", &reg, MinedRegtest(true), &proof, &ErrAuxDataNoFlag,
       "pow: auxpow data on a non-auxpow block"},
      {"above powLimit", &main, Hdr(0x20000000, 0x1e100000), nullptr, nullptr,
       "pow: target above powLimit"},
      {"zero target", &main, Hdr(0x20000000, 0x1e000000), nullptr, nullptr, "bits: zero target"},
      {"hash above target", &reg, MinedRegtest(false), nullptr, &ErrHashAboveTarget,
       "pow: hash above target"},
      {"meets target", &reg, MinedRegtest(true), nullptr, nullptr, nullptr},
      {"scrypt meets target", &reg, MinedRegtest(true, 1), nullptr, nullptr, nullptr},
      {"x11 misses target", &reg, MinedRegtest(false, 3), nullptr, &ErrHashAboveTarget, nullptr},
      {"groestl meets target", &reg, MinedRegtest(true, 4), nullptr, nullptr, nullptr},
      {"flagged sha256d, nonzero nonce", &reg, Hdr(0x20010000, 0x207fffff, 1), &proof, &ErrAuxNonce,
       nullptr},
      {"flagged sha256d, bad bits", &reg, Hdr(0x20010000, 0x00000000), &proof, nullptr,
       "bits: zero target"},
      {"flagged sha256d, empty proof", &reg, Hdr(0x20010000, 0x207fffff), &proof,
       &ErrAuxParentHeader, "auxpow: bad parent header length: 0 for sha256d"},
      {"flagged randomx, empty proof", &reg, Hdr(0x20010700, 0x207fffff), &proof,
       &ErrAuxParentHeader, "auxpow: bad parent header length: monero proof header 0 bytes"},
  };
  for (const auto& c : cases) {
    auto st = CheckHeaderPow(c.h, c.proof, *c.p);
    if (c.err == nullptr && c.message == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.name;
    // Is also matches an error wrapped with extra text, such as ErrMergeMinedOnly followed by the
    // algorithm's name.
    if (c.err != nullptr) {
      EXPECT_TRUE(st.error().Is(*c.err)) << c.name << ": " << st.error().Message();
    }
    if (c.message != nullptr) {
      EXPECT_EQ(st.error().Message(), c.message) << c.name;
    }
  }
}

TEST(CheckHeaderPow, CallsPowVerifyWithHeaderAndTarget) {
  testutil::ScopedPowVerify swap(RecordingTrue);
  // The count is kept across calls, so it must start from zero for the checks below.
  gSeen = {};
  const Params reg = RegTestParams();
  types::Header h = Hdr(0x20000400, 0x2000ffff);  // groestl, directly mined
  ASSERT_TRUE(CheckHeaderPow(h, nullptr, reg).has_value());
  EXPECT_EQ(gSeen.calls, 1);
  EXPECT_EQ(gSeen.algo, 4);
  EXPECT_EQ(gSeen.len, 80u);
  // The recorder accepts everything, so this shows that the target passed on is the expansion of
  // the header's own bits.
  EXPECT_EQ(gSeen.target, CompactToBig(0x2000ffff));
  // Merge-mined-only algorithms never reach the hash.
  EXPECT_FALSE(CheckHeaderPow(Hdr(0x20000200, 0x207fffff), nullptr, reg).has_value());
  // Algorithm 2 is refused before hashing, so the count stays at one.
  EXPECT_EQ(gSeen.calls, 1);
}

TEST(CheckHeaderPow, PowVerifyErrorPassesUnchanged) {
  testutil::ScopedPowVerify swap(Failing);
  auto st = CheckHeaderPow(Hdr(0x20000100, 0x207fffff), nullptr, RegTestParams());
  ASSERT_FALSE(st.has_value());
  // Compared with == because the error must arrive without added context.
  EXPECT_TRUE(st.error() == ErrFake);
}

TEST(DefaultPowVerify, HashEqualToTargetMeetsIt) {
  const auto bytes = Hdr(0x20000000, 0x207fffff).Bytes();
  // The hash is read as a little-endian number and then serves as the target itself, the exact
  // boundary: equal passes, one less misses.
  const BigInt value = BigFromLE(base::DoubleSha256(bytes));
  EXPECT_TRUE(*defaultPowVerify(0, bytes, value));
  EXPECT_FALSE(*defaultPowVerify(0, bytes, value - 1));
  // A negative target is an error, not a miss.
  EXPECT_FALSE(defaultPowVerify(0, bytes, BigInt(-1)).has_value());
  // The header has 80 bytes; one byte short must be refused instead of hashed.
  EXPECT_FALSE(defaultPowVerify(0, base::ByteView(bytes).first(79), value).has_value());
}

}  // namespace
}  // namespace quarlex::consensus
