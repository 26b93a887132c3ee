// Monero parents with the real RandomX backend: one cache (256 MiB) for the
// regtest seed, shared by the cases of this binary.

#include <gtest/gtest.h>

#include <optional>

#include "consensus/auxpow.h"
#include "consensus/compact.h"
#include "consensus/monero_parent.h"
#include "consensus/monero_synthetic.h"
#include "consensus/params.h"
#include "consensus/randomx_backend.h"
#include "core/types/algo.h"
#include "core/types/header.h"

namespace quarlex::consensus {
namespace {

constexpr uint32_t kTime = 1'800'000'000;

types::Header RandomXHeader(const Params& p) {
  types::Header h;
  h.Version = 0x20000000 | types::AuxPowFlag;
  h.SetAlgo(types::AlgoRandomx);
  h.PrevBlock = p.GenesisHash;
  h.Time = kTime;
  h.Bits = p.PowLimitBits[types::AlgoRandomx];
  h.Nonce = 0;
  return h;
}

TEST(MoneroRandomX, SyntheticParentMinedAndVerified) {
  const Params reg = RegTestParams();
  const types::Header header = RandomXHeader(reg);
  const BigInt target = CompactToBig(header.Bits);
  const types::Hash& seed = RegtestRandomXSeed();

  EXPECT_EQ(realRandomX(), randomXBackend());
  const int64_t buildsBefore = RandomXCacheBuilds();
  EXPECT_FALSE(RandomXHasCache(seed));

  // Mine the synthetic parent as the regtest template builder does, and keep
  // one nonce that misses the target.
  types::AuxPow proof =
      BuildMoneroAuxPow(RegtestMoneroHeight, header.Time, 0, "XMR", header.Hash(), seed);
  std::optional<types::AuxPow> miss;
  std::optional<types::AuxPow> hit;
  for (uint32_t n = 0; n < 64 && !(hit && miss); ++n) {
    SetMoneroNonce(proof, n);
    auto h = MoneroPowHash(proof);
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    (HashToBig(*h) <= target ? hit : miss) = proof;
  }
  ASSERT_TRUE(hit && miss) << "the regtest target passes about half of all hashes";
  EXPECT_EQ(RandomXCacheBuilds(), buildsBefore + 1);
  EXPECT_TRUE(RandomXHasCache(seed));

  const ParentVerifier& v = moneroParent();
  EXPECT_TRUE(v.CheckLink(types::AlgoRandomx, *hit, header.Hash(), reg.AuxIDs()).has_value());
  auto pow = v.CheckPow(types::AlgoRandomx, *hit, target);
  EXPECT_TRUE(pow.has_value()) << pow.error().Message();
  auto full = CheckAuxPowHeader(header, &*hit, reg);
  EXPECT_TRUE(full.has_value()) << full.error().Message();

  const ParentData info = v.Info(types::AlgoRandomx, *hit);
  EXPECT_EQ(info.Height, RegtestMoneroHeight);
  EXPECT_FALSE(info.Hash.IsZero());

  // The miss passes the link but not the proof of work.
  EXPECT_TRUE(CheckAuxPowLink(header, &*miss, reg).has_value());
  auto missed = CheckAuxPowHeader(header, &*miss, reg);
  ASSERT_FALSE(missed.has_value());
  EXPECT_TRUE(missed.error().Is(ErrParentPow));

  // Every hash used the one cache.
  EXPECT_EQ(RandomXCacheBuilds(), buildsBefore + 1);
}

}  // namespace
}  // namespace quarlex::consensus
