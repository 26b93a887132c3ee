#include "node/mining/aux_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "consensus/params.h"
#include "consensus/script.h"
#include "core/types/algo.h"
#include "node/mining/test_util.h"

namespace quarlex::mining {
namespace {

using testutil::FakeChain;
using namespace std::chrono_literals;

base::Bytes PayTo(uint8_t n) { return consensus::P2PKHScript(consensus::KeyHash{n}); }

class AuxCacheTest : public ::testing::Test {
 protected:
  // The cache's clock runs elapsed ahead of the clock templates are stamped with.
  AuxCacheTest() : chain(params) {
    cache.Now = [this] { return AuxCache::Clock::now() + elapsed; };
  }
  const consensus::Params params = consensus::RegTestParams();
  FakeChain chain;
  AuxCache cache;
  AuxCache::Clock::duration elapsed{};
};

TEST_F(AuxCacheTest, SameKeyOnSameTipIsReused) {
  auto a = cache.Get(chain, nullptr, types::AlgoScrypt, PayTo(1));
  ASSERT_TRUE(a);
  EXPECT_TRUE((*a)->Aux);
  EXPECT_EQ((*a)->Algo, types::AlgoScrypt);
  elapsed = 10s;
  auto b = cache.Get(chain, nullptr, types::AlgoScrypt, PayTo(1));
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  // Another algorithm or another payout script is another key.
  auto c = cache.Get(chain, nullptr, types::AlgoX11, PayTo(1));
  auto d = cache.Get(chain, nullptr, types::AlgoScrypt, PayTo(2));
  ASSERT_TRUE(c && d);
  EXPECT_NE(*c, *a);
  EXPECT_NE(*d, *a);
  EXPECT_EQ(cache.Lookup((*a)->Block.Hash()), *a);
}

TEST_F(AuxCacheTest, RefreshAfterThirtySeconds) {
  auto a = cache.Get(chain, nullptr, types::AlgoSha256d, PayTo(1));
  ASSERT_TRUE(a);
  elapsed = 29s;
  EXPECT_EQ(*cache.Get(chain, nullptr, types::AlgoSha256d, PayTo(1)), *a);
  elapsed = 30s;
  auto b = cache.Get(chain, nullptr, types::AlgoSha256d, PayTo(1));
  ASSERT_TRUE(b);
  EXPECT_NE(*b, *a);
  EXPECT_EQ(cache.Lookup((*a)->Block.Hash()), *a);
  EXPECT_EQ(cache.Lookup((*b)->Block.Hash()), *b);
}

TEST_F(AuxCacheTest, NewTipMakesASuccessor) {
  auto a = cache.Get(chain, nullptr, types::AlgoGroestl, PayTo(1));
  ASSERT_TRUE(a);
  chain.Extend(types::AlgoSha256d);
  auto b = cache.Get(chain, nullptr, types::AlgoGroestl, PayTo(1));
  ASSERT_TRUE(b);
  EXPECT_NE(*b, *a);
  EXPECT_EQ((*b)->Block.Header.PrevBlock, chain.Tip()->Hash);
  EXPECT_EQ((*b)->Height, 2);
  // The old template can still be joined to a returned proof.
  EXPECT_EQ(cache.Lookup((*a)->Block.Hash()), *a);
}

TEST_F(AuxCacheTest, RemembersTheLast256) {
  auto first = cache.Get(chain, nullptr, types::AlgoSha256d, PayTo(0));
  ASSERT_TRUE(first);
  std::vector<types::Hash> hashes{(*first)->Block.Hash()};
  for (int i = 1; i < 257; ++i) {
    auto t =
        cache.Get(chain, nullptr, types::AlgoSha256d, PayTo(static_cast<uint8_t>(i % 250 + 1)));
    ASSERT_TRUE(t);
    hashes.push_back((*t)->Block.Hash());
    if (i % 250 == 0) elapsed += 31s;  // the keys repeat: let them go stale
  }
  EXPECT_EQ(cache.Lookup(hashes[0]), nullptr);
  for (size_t i = 1; i < hashes.size(); ++i) EXPECT_NE(cache.Lookup(hashes[i]), nullptr) << i;
}

// A template that has left the list is never handed out again, so every
// template Get returns can be joined to its proof.
TEST_F(AuxCacheTest, EvictedTemplateIsNotHandedOut) {
  auto a = cache.Get(chain, nullptr, types::AlgoX11, PayTo(0));
  ASSERT_TRUE(a);
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(cache.Get(chain, nullptr, i % 2 ? types::AlgoSha256d : types::AlgoScrypt,
                          PayTo(static_cast<uint8_t>(i / 2 + 1))));
  }
  ASSERT_EQ(cache.Lookup((*a)->Block.Hash()), nullptr);
  auto b = cache.Get(chain, nullptr, types::AlgoX11, PayTo(0));
  ASSERT_TRUE(b);
  EXPECT_NE(*b, *a);
  EXPECT_EQ(cache.Lookup((*b)->Block.Hash()), *b);
}

TEST_F(AuxCacheTest, ErrorsCacheNothing) {
  const consensus::Params main = consensus::MainNetParams();
  FakeChain mainnet(main);
  auto r = cache.Get(mainnet, nullptr, types::AlgoRandomx, PayTo(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "randomx is not enabled on this network at height 1");
  auto u = cache.Get(chain, nullptr, 8, PayTo(1));
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().Is(ErrUnknownAlgo));
  // Nothing was remembered: the first template made is still the oldest of
  // 256, so it survives 255 more.
  auto first = cache.Get(chain, nullptr, types::AlgoSha256d, PayTo(0));
  ASSERT_TRUE(first);
  for (int i = 1; i < 256; ++i) {
    ASSERT_TRUE(cache.Get(chain, nullptr, types::AlgoScrypt, PayTo(static_cast<uint8_t>(i))));
  }
  EXPECT_NE(cache.Lookup((*first)->Block.Hash()), nullptr);
}

// Requests for one key wait for each other: one template is built and every
// caller gets it.
TEST_F(AuxCacheTest, ConcurrentRequestsShareOneTemplate) {
  std::vector<std::shared_ptr<const Template>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto t = cache.Get(chain, nullptr, types::AlgoKawpow, PayTo(3));
      if (t) got[i] = *t;
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_NE(got[0], nullptr);
  for (const auto& t : got) EXPECT_EQ(t, got[0]);
  EXPECT_EQ(chain.lockedCalls, 1);
}

TEST_F(AuxCacheTest, UnknownHash) { EXPECT_EQ(cache.Lookup(types::Hash{}), nullptr); }

}  // namespace
}  // namespace quarlex::mining
