/*
 * Checks the KawPoW epoch data and the cache that holds it. Sizes, seeds, light cache and dataset
 * items are compared with stored vectors, and the optimised item computation with a plain one
 * written here. Tests on epoch 0 take its context from the process-wide cache, so within one
 * process they can share a single slow build. The cache tests create their own EpochContextCache
 * with stub builders, which makes eviction, sharing and locking observable without building real
 * data.
 */
#include "pow/kawpow_epoch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "pow/kawpow_item.h"
#include "pow/kawpow_testdata.h"
#include "pow/keccakf/keccakf.h"

namespace quarlex::pow {
namespace {

namespace td = testdata;

// Parsed on the first call and kept until the process ends, so the tests that use it share one
// document.
rapidjson::Document& Components() {
  static rapidjson::Document doc = td::Load("testdata/kawpow_components.json");
  return doc;
}

TEST(KawPowEpoch, FindLargestPrime) {
  // The squares 9 and 25 fail if trial division stops before d * d == n. The last two bounds are
  // the light cache and dataset limits of epoch 0.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 0},   {1, 0},           {2, 2},
      {3, 3},   {4, 3},           {9, 7},
      {25, 23}, {262144, 262139}, {8388608, 8388593},
  };
  for (auto [bound, want] : cases) EXPECT_EQ(findLargestPrime(bound), want) << bound;
}

TEST(KawPowEpoch, Sizes) {
  const auto cases = td::Cases(Components(), "epoch_sizes");
  // Without this, an empty vector list would let the loop pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const auto* c : cases) {
    const int epoch = (*c)["epoch"].GetInt();
    EXPECT_EQ(uint64_t{lightCacheNumItems(epoch)} * 64, (*c)["light_cache_bytes"].GetUint64())
        << epoch;
    // Widened before multiplying: the 87031759 items of epoch 1200 take 11140065152 bytes, which
    // does not fit in 32 bits.
    EXPECT_EQ(uint64_t{fullDatasetNumItems(epoch)} * 128, (*c)["full_dataset_bytes"].GetUint64())
        << epoch;
  }
  EXPECT_EQ(lightCacheNumItems(0), 262139u);
  EXPECT_EQ(fullDatasetNumItems(0), 8388593u);
  EXPECT_EQ(lightCacheNumItems(MaxKawPowEpoch), 2719741u);
  EXPECT_EQ(fullDatasetNumItems(MaxKawPowEpoch), 87031759u);
}

TEST(KawPowEpoch, Seeds) {
  const auto cases = td::Cases(Components(), "epoch_seed");
  ASSERT_FALSE(cases.empty());
  for (const auto* c : cases) {
    EXPECT_EQ(epochSeed((*c)["epoch"].GetInt()), td::Digest((*c)["seed"]))
        << (*c)["epoch"].GetInt();
  }
}

TEST(KawPowEpoch, EpochOfHeight) {
  for (const auto* c : td::Cases(Components(), "epoch_number")) {
    // Repeats the division that kawpowCompute does itself, so a change to the formula there has to
    // be made here too.
    EXPECT_EQ(static_cast<int>((*c)["block_height"].GetUint() / kKawPowEpochLength),
              (*c)["epoch"].GetInt());
  }
}

TEST(KawPowEpoch, OutOfRange) {
  for (int epoch : {-1, MaxKawPowEpoch + 1, 1 << 30}) {
    auto ctx = getEpochContext(epoch);
    ASSERT_FALSE(ctx.has_value()) << epoch;
    EXPECT_EQ(ctx.error().Message(),
              "pow: kawpow epoch " + std::to_string(epoch) + " out of range [0,1200]");
  }
  // A refused request leaves no entry behind.
  EpochContextCache cache([](int) { return std::make_shared<epochContext>(); });
  // Epoch 3 gives the list a known content, so an entry added by the refused request would show up
  // in Epochs().
  ASSERT_TRUE(cache.Get(3).has_value());
  EXPECT_FALSE(cache.Get(MaxKawPowEpoch + 1).has_value());
  EXPECT_EQ(cache.Epochs(), std::vector<int>{3});
}

// Epoch 0 end to end: light cache digest, L1 words and their relation to the
// dataset items.
TEST(KawPowEpoch, ContextOfEpochZero) {
  auto got = getEpochContext(0);
  ASSERT_TRUE(got.has_value());
  const epochContext& ctx = **got;
  EXPECT_EQ(ctx.epoch, 0);
  EXPECT_EQ(ctx.numItems, 262139u);
  EXPECT_EQ(ctx.fullItems, 8388593u);
  ASSERT_EQ(ctx.cache.size(), size_t{ctx.numItems} * 16);

  const auto digests = td::Cases(Components(), "light_cache_keccak256");
  ASSERT_FALSE(digests.empty());
  for (const auto* c : digests) {
    // Only the epoch 0 cache is at hand, so digests of other epochs are skipped.
    if ((*c)["epoch"].GetInt() != 0) continue;
    std::array<uint8_t, 32> d;
    // Hashes the words as they lie in memory, which matches the byte-wise digest because they are
    // stored little-endian.
    keccakf::Keccak256({reinterpret_cast<const uint8_t*>(ctx.cache.data()), ctx.cache.size() * 4},
                       d);
    EXPECT_EQ(d, td::Digest((*c)["digest"]));
  }

  const auto l1 = td::Cases(Components(), "l1_cache_words");
  ASSERT_EQ(l1.size(), 1u);
  const auto& first = (*l1[0])["first_words"].GetArray();
  for (rapidjson::SizeType i = 0; i < first.Size(); ++i)
    EXPECT_EQ(ctx.l1[i], first[i].GetUint()) << i;

  EXPECT_EQ(ctx.l1[0], datasetItem2048(ctx, 0)[0]);
  // L1 is the first 64 items of 64 words each, so its last word, 4095 = 63 * 64 + 63, is the last
  // word of item 63.
  EXPECT_EQ(ctx.l1[4095], datasetItem2048(ctx, 63)[63]);
  const DatasetItem2048 item5 = datasetItem2048(ctx, 5);
  EXPECT_TRUE(std::equal(item5.begin(), item5.end(), ctx.l1.begin() + 5 * 64));
}

// 1024-bit items are two consecutive 512-bit items, i.e. one half of a
// 2048-bit item; the index arithmetic wraps at 32 bits.
TEST(KawPowEpoch, DatasetItemsOfEpoch13) {
  const auto cases = td::Cases(Components(), "dataset_item_1024");
  ASSERT_FALSE(cases.empty());
  // Filled by hand, with l1 left at zero: computing a dataset item reads just numItems and cache.
  epochContext ctx;
  ctx.epoch = 13;
  ctx.numItems = lightCacheNumItems(13);
  ctx.fullItems = fullDatasetNumItems(13);
  ctx.cache = buildLightCache(ctx.numItems, epochSeed(13));
  for (const auto* c : cases) {
    ASSERT_EQ((*c)["epoch"].GetInt(), 13);
    const uint32_t index = (*c)["index"].GetUint();
    const DatasetItem2048 item = datasetItem2048(ctx, index / 2);
    // Index 7, for example, is the second half of item 3: words 32 to 63.
    const auto* words = item.data() + (index % 2) * 32;
    const auto want = td::Bytes((*c)["item"]);
    ASSERT_EQ(want.size(), 128u);
    EXPECT_EQ(0, std::memcmp(words, want.data(), 128)) << index;
  }
}

// One 512-bit dataset item computed the plain way: a single chain, parent by
// parent, with the modulo taken by division.
std::array<uint32_t, 16> plainItem512(const epochContext& ctx, uint64_t wide) {
  const auto keccak512 = [](std::array<uint32_t, 16>& w) {
    std::array<uint8_t, 64> bytes;
    std::memcpy(bytes.data(), w.data(), 64);
    keccakf::Keccak512(bytes, bytes);
    std::memcpy(w.data(), bytes.data(), 64);
  };
  // Multiply first, then xor; the opposite order would be FNV-1a and give other parents.
  const auto fnv = [](uint32_t a, uint32_t b) { return (a * 0x01000193u) ^ b; };
  const uint32_t n = ctx.numItems;
  const uint32_t i = static_cast<uint32_t>(wide);
  std::array<uint32_t, 16> mix;
  // The start uses the full 64-bit index. For wide = 2^32 in epoch 0 it is cache item 81920,
  // although i is 0; reducing i instead would start at item 0.
  std::memcpy(mix.data(), &ctx.cache[(wide % n) * 16], 64);
  mix[0] ^= i;
  keccak512(mix);
  for (uint32_t j = 0; j < 512; ++j) {
    // Reads a mix word already changed by the previous parent, so the 512 steps cannot be
    // reordered.
    const uint32_t p = fnv(i ^ j, mix[j % 16]) % n;
    for (int m = 0; m < 16; ++m) mix[m] = fnv(mix[m], ctx.cache[size_t{p} * 16 + m]);
  }
  keccak512(mix);
  return mix;
}

// The interleaved, prefetching item computation, in its portable form, its
// AVX2 form where the processor has it and the form datasetItem2048 picks,
// against the plain one on random items of epoch 0, including the last items
// and those whose 512-bit index no longer fits in 32 bits.
TEST(KawPowEpoch, DatasetItemsMatchPlainComputation) {
  auto got = getEpochContext(0);
  ASSERT_TRUE(got.has_value());
  const epochContext& ctx = **got;
  std::mt19937 rng(20260101);
  // Item 0x3fffffff is the last whose four sub-indices fit in 32 bits, ending at 0xffffffff;
  // 0x40000000 starts at 2^32, where the low half wraps to 0.
  std::vector<uint32_t> indices = {0, 1, ctx.fullItems / 2 - 1, 0x3fffffffu, 0x40000000u,
                                   0xffffffffu};
  std::uniform_int_distribution<uint32_t> inDataset(0, ctx.fullItems / 2 - 1);
  for (int t = 0; t < 300; ++t) indices.push_back(inDataset(rng));
  // Unrestricted 32-bit values: about three in four are 0x40000000 or more and so wrap.
  for (int t = 0; t < 20; ++t) indices.push_back(static_cast<uint32_t>(rng()));

  std::vector<std::pair<const char*, kawpowitem::ParentMixer>> forms = {
      {"portable", &kawpowitem::mixParentsPortable}};
  // avx2Mixer returns null on processors without AVX2, and a null mixer must not be called.
  if (kawpowitem::avx2Mixer() != nullptr) forms.emplace_back("avx2", kawpowitem::avx2Mixer());
  for (const uint32_t index : indices) {
    std::vector<std::pair<const char*, DatasetItem2048>> items = {
        {"chosen", datasetItem2048(ctx, index)}};
    for (const auto& [name, mixer] : forms) {
      items.emplace_back(name, kawpowitem::datasetItem2048With(ctx, index, mixer));
    }
    for (uint32_t k = 0; k < 4; ++k) {
      const auto want = plainItem512(ctx, uint64_t{index} * 4 + k);
      for (const auto& [name, item] : items) {
        ASSERT_TRUE(std::equal(want.begin(), want.end(), item.begin() + k * 16))
            << name << " item " << index << " sub-item " << k;
      }
    }
  }
}

// A builder that records how often each epoch was built.
struct CountingBuilder {
  // The cache stores a copy of the builder. Sharing the map and mutex through pointers lets the
  // test's own object see the counts made by that copy.
  std::shared_ptr<std::map<int, int>> builds = std::make_shared<std::map<int, int>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  // A plain value, so it must be set before the builder is handed to a cache.
  std::chrono::milliseconds delay{0};

  std::shared_ptr<const epochContext> operator()(int epoch) const {
    // Sleeps before taking the lock, so that simultaneous builds can overlap and Count is not held
    // up.
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(*mu);
    ++(*builds)[epoch];
    auto ctx = std::make_shared<epochContext>();
    ctx->epoch = epoch;
    return ctx;
  }
  int Count(int epoch) const {
    std::lock_guard lock(*mu);
    auto it = builds->find(epoch);
    return it == builds->end() ? 0 : it->second;
  }
};

TEST(KawPowEpochCache, KeepsTwoMostRecentlyRequested) {
  CountingBuilder b;
  EpochContextCache cache(b);
  auto five = cache.Get(5);
  ASSERT_TRUE(five.has_value());
  ASSERT_TRUE(cache.Get(6).has_value());
  ASSERT_TRUE(cache.Get(5).has_value());
  ASSERT_TRUE(cache.Get(7).has_value());
  // The second request for 5 moved it ahead of 6, so adding 7 evicted 6. In plain insertion order
  // 5 would have gone.
  EXPECT_EQ(cache.Epochs(), (std::vector<int>{7, 5}));
  EXPECT_EQ(b.Count(5), 1);
  EXPECT_EQ(b.Count(6), 1);
  EXPECT_EQ(b.Count(7), 1);
  // This hit also reorders the list to 5, 7, which is why the next request for 6 evicts 7 and not
  // 5.
  EXPECT_EQ((*cache.Get(5))->epoch, 5);
  EXPECT_EQ(b.Count(5), 1);
  EXPECT_EQ(cache.Get(5)->get(), five->get());

  // An evicted epoch is built again, while holders of the old context keep it.
  ASSERT_TRUE(cache.Get(6).has_value());
  EXPECT_EQ(cache.Epochs(), (std::vector<int>{6, 5}));
  EXPECT_EQ(b.Count(6), 2);
  ASSERT_TRUE(cache.Get(8).has_value());  // evicts 5
  EXPECT_EQ((*five)->epoch, 5);
  // The evicted entry has dropped its reference, leaving the test as the sole owner.
  EXPECT_EQ(five->use_count(), 1);
}

TEST(KawPowEpochCache, ConcurrentRequestsShareOneBuild) {
  CountingBuilder b;
  // Keeps the build running long enough for the other threads to arrive during it. A late thread
  // finds the finished entry, so the expected result does not depend on timing.
  b.delay = std::chrono::milliseconds(100);
  EpochContextCache cache(b);
  constexpr int kThreads = 8;
  // Declared after the cache, so it is destroyed first; futures from std::async wait for their
  // threads, which still use the cache.
  std::vector<std::future<const epochContext*>> got;
  for (int i = 0; i < kThreads; ++i) {
    got.push_back(std::async(std::launch::async, [&] {
      auto ctx = cache.Get(9);
      return ctx ? ctx->get() : nullptr;
    }));
  }
  const epochContext* first = got[0].get();
  ASSERT_NE(first, nullptr);
  for (int i = 1; i < kThreads; ++i) EXPECT_EQ(got[i].get(), first);
  EXPECT_EQ(b.Count(9), 1);
}

TEST(KawPowEpochCache, BuildDoesNotBlockOtherEpochs) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> slowStarted{false};
  EpochContextCache cache([&](int epoch) {
    if (epoch == 2) {
      // Set before blocking, to tell the test that the build of epoch 2 is under way. Asking for
      // epoch 1 any earlier might miss the build and prove nothing.
      slowStarted = true;
      released.wait();
    }
    auto ctx = std::make_shared<epochContext>();
    ctx->epoch = epoch;
    return std::shared_ptr<const epochContext>(ctx);
  });
  // The default capacity of two keeps this entry when epoch 2 is added.
  ASSERT_TRUE(cache.Get(1).has_value());
  auto slow = std::async(std::launch::async, [&] { return cache.Get(2).has_value(); });
  while (!slowStarted) std::this_thread::yield();
  // Epoch 1 is built: its request must not wait for the build of epoch 2.
  auto fast = std::async(std::launch::async, [&] { return cache.Get(1).has_value(); });
  // The wait is bounded so that a cache which locks during builds fails the test instead of
  // hanging it.
  const bool answered = fast.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Must come before slow.get(), which would otherwise wait forever for the blocked builder.
  release.set_value();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(slow.get());
  EXPECT_TRUE(fast.get());
}

}  // namespace
}  // namespace quarlex::pow
