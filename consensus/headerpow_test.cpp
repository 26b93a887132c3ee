/*
 * Checks CheckHeaderPow both with a stub in place of the global powVerify hook and with the real
 * hashing behind it. The stubbed tests record what reaches the verifier, which shows the order of
 * the refusals, that refused headers are never hashed, and that the verifier's answer or error
 * comes back to the caller. The last test leaves the hook alone and searches nonces for headers
 * that pass and miss a real target. The hook is process-wide, so the fixture puts it back after
 * each test.
 */
#include "consensus/headerpow.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "consensus/auxpow.h"
#include "consensus/compact.h"
#include "consensus/params.h"
#include "core/types/algo.h"
#include "pow/pow.h"

namespace quarlex::consensus {
namespace {

// Restores the process-wide verifier after each test.
class HeaderPowTest : public ::testing::Test {
 protected:
  // The stubs capture locals of the test body by reference, so one left installed would refer to
  // dead variables in the next test.
  void TearDown() override { powVerify = pow::Verify; }
};

types::Header MakeHeader(int32_t version, uint32_t bits) {
  types::Header h;
  h.Version = version;
  h.Time = 1800000000;
  h.Bits = bits;
  return h;
}

// The first nonce from `start` whose header does (or does not) meet its
// target under the real dispatch.
types::Header Mine(types::Header h, bool wantPass) {
  const BigInt target = CompactToBig(h.Bits);
  // The search has no bound and relies on an easy target. Bits 0x2000ffff give 0xffff shifted left
  // by 232 bits, so about one hash in 256 passes.
  for (;; ++h.Nonce) {
    auto hash = pow::Hash(h.Algo(), h.Bytes());
    EXPECT_TRUE(hash.has_value());
    // A hash equal to the target counts as a pass.
    if ((pow::HashToBig(*hash) <= target) == wantPass) return h;
  }
}

TEST_F(HeaderPowTest, CheckOrderAndMessages) {
  const Params main = MainNetParams();
  const Params test = TestNetParams();
  const Params reg = RegTestParams();
  const types::AuxPow proof;
  std::optional<BigInt> seen;
  powVerify = [&](int, base::ByteView, const BigInt* t) -> base::Result<bool> {
    seen = *t;
    return true;
  };

  // Several rows break two rules at once to pin which is reported: a proof without the flag on
  // kawpow gives ErrAuxDataNoFlag, not ErrMergeMinedOnly.
  struct Case {
    const char* name;
    const Params* params;
    // Holds the algorithm id from bit 8 up and the auxpow flag at 0x10000: 0x20010700 is id 7 with
    // the flag set.
    int32_t version;
    uint32_t bits;
    const types::AuxPow* proof;
    const base::Error* want;  // null: success
    // Empty text is what marks success. The two target rows leave want null yet expect an error,
    // matched by its message alone.
    std::string text;
  } cases[] = {
      {"randomx direct on testnet", &test, 0x20000700, 0x1f00ffff, nullptr, &ErrMergeMinedOnly,
       "pow: this algo can only be merged-mined (auxpow) (randomx)"},
      {"randomx on mainnet", &main, 0x20000700, 0x1f00ffff, nullptr, &ErrAlgoNotEnabled,
       "block: algo not enabled on this network at this height: randomx"},
      {"randomx flagged without proof", &test, 0x20010700, 0x1f00ffff, nullptr, &ErrAuxMissing,
       "auxpow: missing"},
      {"equihash200 flagged on mainnet", &main, 0x20010500, 0x1f07ffff, &proof, &ErrAlgoNotEnabled,
       "block: algo not enabled on this network at this height: equihash200"},
      {"algo id 8", &reg, 0x20000800, 0x207fffff, nullptr, &ErrUnknownAlgo, "block: unknown algo"},
      {"algo id 15 flagged with proof", &reg, 0x20010f00, 0x207fffff, &proof, &ErrUnknownAlgo,
       "block: unknown algo"},
      {"proof without flag", &reg, 0x20000000, 0x207fffff, &proof, &ErrAuxDataNoFlag,
       "pow: auxpow data on a non-auxpow block"},
      {"proof without flag on merge-only algo", &reg, 0x20000200, 0x207fffff, &proof,
       &ErrAuxDataNoFlag, "pow: auxpow data on a non-auxpow block"},
      {"kawpow direct", &main, 0x20000200, 0x1e00ffff, nullptr, &ErrMergeMinedOnly,
       "pow: this algo can only be merged-mined (auxpow) (kawpow)"},
      {"target above limit", &main, 0x20000000, 0x1f00ffff, nullptr, nullptr,
       "pow: target above powLimit"},
      {"zero target", &main, 0x20000300, 0x1d000000, nullptr, nullptr, "bits: zero target"},
      {"directly mined ok", &main, 0x20000400, 0x1d00ffff, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.reset();
    auto s = CheckHeaderPow(MakeHeader(c.version, c.bits), c.proof, *c.params);
    if (c.text.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().Message();
      ASSERT_TRUE(seen.has_value());
      EXPECT_EQ(*seen, CompactToBig(c.bits));
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), c.text);
    if (c.want != nullptr) {
      // Is also matches errors that add detail to the base message, such as the trailing algorithm
      // name.
      EXPECT_TRUE(s.error().Is(*c.want));
    }
    EXPECT_FALSE(seen.has_value()) << "hash computed for a header refused before hashing";
  }
}

TEST_F(HeaderPowTest, VerifierResultAndErrorPassThrough) {
  const Params reg = RegTestParams();
  const types::Header h = MakeHeader(0x20000100, 0x1f00ffff);  // scrypt
  int calls = 0;
  base::Bytes gotBytes;
  int gotAlgo = -1;
  // The stub dereferences this, so it must be set before each check.
  std::optional<base::Result<bool>> answer;
  powVerify = [&](int algo, base::ByteView data, const BigInt*) {
    ++calls;
    gotAlgo = algo;
    gotBytes.assign(data.begin(), data.end());
    return *answer;
  };

  answer = false;
  auto s = CheckHeaderPow(h, nullptr, reg);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error() == ErrHashAboveTarget);
  EXPECT_EQ(gotAlgo, types::AlgoScrypt);
  const auto want = h.Bytes();
  EXPECT_EQ(gotBytes, base::Bytes(want.begin(), want.end()));

  const base::Error boom = base::Error::Fixed("pow: boom");
  answer = base::Result<bool>(std::unexpected(boom));
  s = CheckHeaderPow(h, nullptr, reg);
  ASSERT_FALSE(s.has_value());
  // A verifier error stays distinct from a plain false, which becomes ErrHashAboveTarget.
  EXPECT_TRUE(s.error() == boom);
  EXPECT_EQ(calls, 2);
}

TEST_F(HeaderPowTest, RealDispatchDirectAlgorithms) {
  const Params reg = RegTestParams();
  for (int algo : {types::AlgoSha256d, types::AlgoScrypt}) {
    SCOPED_TRACE(types::AlgoName(algo));
    types::Header h = MakeHeader(0x20000000, 0x2000ffff);
    // Must come before Mine, which picks the hash function by the header's algorithm.
    h.SetAlgo(algo);
    // Mine works on a copy, so both searches start from the same unmined header.
    EXPECT_TRUE(CheckHeaderPow(Mine(h, true), nullptr, reg).has_value());
    auto s = CheckHeaderPow(Mine(h, false), nullptr, reg);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error() == ErrHashAboveTarget);
  }
}

}  // namespace
}  // namespace quarlex::consensus
