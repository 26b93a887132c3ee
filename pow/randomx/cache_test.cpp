/*
 * Checks the cache from the bottom up: the BLAKE2b helpers, the superscalar programs, the Argon2
 * fill and finally whole dataset items. Expected values come from three sources: constants and a
 * JSON file, a second computation inside the test, and the reference RandomX library. Tests fetch
 * caches through a shared CacheStore, because building one takes seconds and 256 MiB.
 */
#include "pow/randomx/cache.h"

#include <gtest/gtest.h>
#include <randomx.h>
#include <rapidjson/document.h>

#include <cstring>
#include <random>
#include <thread>

#include "internal/base/hex.h"
#include "pow/blake2b/blake2b.h"
#include "pow/randomx/argon2.h"
#include "pow/randomx/blake.h"
#include "pow/randomx/superscalar.h"
#include "pow/randomx/test_support.h"

namespace quarlex::pow::randomx {
namespace {

using testing::Bytes;
using testing::CacheStore;
using testing::FromHex;

// Copies the words in host byte order, so the text matches the library's bytes on a little-endian
// machine.
std::string ItemHex(const cache& c, uint64_t n) {
  uint64_t item[8];
  initDatasetItem(c, item, n);
  uint8_t b[64];
  std::memcpy(b, item, 64);
  return base::HexEncode(b);
}

// The reference library's dataset item n, from a dataset of which only the
// requested items are ever written (the rest of its memory is never touched).
std::string OracleItemHex(randomx_cache* c, uint64_t n) {
  // Allocated on the first call and kept for the whole run. Every call recomputes its item from
  // the cache it is given, so a value left by an earlier key is not returned.
  static randomx_dataset* ds = randomx_alloc_dataset(RANDOMX_FLAG_DEFAULT);
  randomx_init_dataset(ds, c, n, 1);
  const auto* mem = static_cast<const uint8_t*>(randomx_get_dataset_memory(ds));
  return base::HexEncode(std::span<const uint8_t>(mem + 64 * n, 64));
}

TEST(RandomXBlake, LongHashLengths) {
  // H'(n) of at most 64 bytes is one BLAKE2b of the length prefix and the
  // input; longer outputs take 32 bytes of each chained 64-byte digest and
  // end with a digest of the remaining length.
  const auto in = Bytes("argon input");
  // The prefix holds the length of the whole output, 97 below, and not the size of a single
  // digest.
  auto prefixed = [&](uint32_t n) {
    std::vector<uint8_t> v(4);
    base::StoreLE32(v.data(), n);
    v.insert(v.end(), in.begin(), in.end());
    return v;
  };
  std::vector<uint8_t> short40(40), want40(40);
  argonBlake2bLong(short40, in);
  blake2b::Hash(prefixed(40), want40);
  EXPECT_EQ(short40, want40);

  // 97 bytes need two halves of 32 and a last digest of 33: after the first half 65 bytes remain,
  // still more than 64, so a second half is taken.
  std::vector<uint8_t> got(97), want;
  argonBlake2bLong(got, in);
  auto v1 = blake2bSum512(prefixed(97));
  auto v2 = blake2bSum512(v1);
  std::vector<uint8_t> last(33);
  blake2b::Hash(v2, last);
  want.insert(want.end(), v1.begin(), v1.begin() + 32);
  want.insert(want.end(), v2.begin(), v2.begin() + 32);
  want.insert(want.end(), last.begin(), last.end());
  EXPECT_EQ(got, want);
}

TEST(RandomXBlake, GeneratorRehashesWhenDrained) {
  // The first draw hashes the zero-padded key block; a word that does not fit
  // in the remaining bytes skips them.
  blakeGenerator g(Bytes("k"));
  std::array<uint8_t, 64> block{};
  block[0] = 'k';
  const auto h1 = blake2bSum512(block);
  EXPECT_EQ(g.getByte(), h1[0]);
  // With the byte drawn above this uses 61 of 64 bytes and leaves three, one too few for the word
  // that follows.
  for (int i = 1; i < 61; ++i) EXPECT_EQ(g.getByte(), h1[i]);
  // The second digest is taken over the whole first digest, including the three bytes that were
  // skipped.
  const auto h2 = blake2bSum512(h1);
  EXPECT_EQ(g.getUint32(), base::LoadLE32(h2.data()));

  // Only the first 60 key bytes reach the generator.
  std::vector<uint8_t> k60(60, 7), k61(61, 7);
  // The keys differ at index 60 alone, the first byte past the cutoff.
  k61[60] = 9;
  blakeGenerator a(k60), b(k61);
  // 100 words are 400 bytes, so the comparison runs into the seventh digest.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(a.getUint32(), b.getUint32());
}

// Each expected value is 2^k / d rounded down, with the largest k whose quotient still fits in 64
// bits. For d = 3 that is k = 65, as 2^66 / 3 would exceed 2^64. None of the divisors is a power
// of two.
TEST(RandomXSuperscalar, Reciprocals) {
  const std::pair<uint32_t, uint64_t> cases[] = {
      {3, 12297829382473034410ULL},         {13, 11351842506898185609ULL},
      {33, 17887751829051686415ULL},        {65537, 18446462603027742720ULL},
      {15000001, 10316166306300415204ULL},  {3845182035, 10302264209224146340ULL},
      {4294967295, 9223372039002259456ULL},
  };
  for (auto [d, want] : cases) EXPECT_EQ(reciprocal(d), want) << d;
}

TEST(RandomXSuperscalar, PublishedProgramsOfTestKey000) {
  // Ten programs in sequence from one generator: the first eight are the
  // cache's, the other two go on with the same generator.
  const char* kHashes[10] = {
      "d3a4a6623738756f77e6104469102f082eff2a3e60be7ad696285ef7dfc72a61",
      "f5e7e0bbc7e93c609003d6359208688070afb4a77165a552ff7be63b38dfbc86",
      "85ed8b11734de5b3e9836641413a8f36e99e89694f419c8cd25c3f3f16c40c5a",
      "5dd956292cf5d5704ad99e362d70098b2777b2a1730520be52f772ca48cd3bc0",
      "6f14018ca7d519e9b48d91af094c0f2d7e12e93af0228782671a8640092af9e5",
      "134be097c92e2c45a92f23208cacd89e4ce51f1009a0b900dbe83b38de11d791",
      "268f9392c20c6e31371a5131f82bd7713d3910075f2f0468baafaa1abd2f3187",
      "c668a05fd909714ed4a91e8d96d67b17e44329e88bc71e0672b529a3fc16be47",
      "99739351315840963011e4c5d8e90ad0bfed3facdcb713fe8f7138fbf01c4c94",
      "14ab53d61880471f66e80183968d97effd5492b406876060e595fcf9682f9295",
  };
  const int kCounts[8] = {447, 438, 449, 447, 444, 449, 452, 437};
  const int kAddressRegs[8] = {4, 5, 4, 3, 4, 0, 5, 0};
  blakeGenerator gen(Bytes("test key 000"));
  for (int i = 0; i < 10; ++i) {
    // The raw instruction list is what gets encoded and hashed; p holds the form that the cache
    // executes.
    std::vector<ssInstruction> raw;
    const ssProgram p = generateSuperscalar(gen, &raw);
    EXPECT_EQ(base::HexEncode(blake2bSum256(encodeSuperscalar(raw))), kHashes[i]) << i;
    // Counts and address registers are listed for the cache's eight programs only.
    if (i < 8) {
      EXPECT_EQ(p.instrCount, kCounts[i]) << i;
      EXPECT_EQ(p.addressReg, kAddressRegs[i]) << i;
    }
    ASSERT_LE(p.ops.size(), 512u);
    // Operands index the eight-word register array of initDatasetItem, so a value of 8 or more
    // would reach outside it.
    for (const ssOp& op : p.ops) {
      EXPECT_LT(op.dst, 8);
      EXPECT_LT(op.src, 8);
      EXPECT_LE(op.op, ssOp::kImulRcp);
    }
  }
}

TEST(RandomXSuperscalar, ManyKeysStayInBounds) {
  // The fixed seed makes a failing key reproducible.
  std::mt19937_64 rng(7);
  for (int k = 0; k < 40; ++k) {
    // Lengths 0 to 69 cover the empty key and both sides of the generator's 60-byte limit.
    std::vector<uint8_t> key(rng() % 70);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    blakeGenerator gen(key);
    for (int i = 0; i < 8; ++i) {
      std::vector<ssInstruction> raw;
      const ssProgram p = generateSuperscalar(gen, &raw);
      ASSERT_LE(p.instrCount, 512);
      ASSERT_GT(p.instrCount, 0);
      for (const ssInstruction& in : raw) {
        ASSERT_GE(in.dst, 0);
        ASSERT_LT(in.dst, 8);
        ASSERT_GE(in.src, 0);
        ASSERT_LT(in.src, 8);
        // Register-register forms never use one register twice, except the
        // high multiplications; IADD_RS never writes r5.
        if (in.opcode == ssType::ISUB_R || in.opcode == ssType::IXOR_R ||
            in.opcode == ssType::IADD_RS || in.opcode == ssType::IMUL_R) {
          ASSERT_NE(in.dst, in.src);
        }
        if (in.opcode == ssType::IADD_RS) {
          ASSERT_NE(in.dst, 5);
        }
      }
    }
  }
}

TEST(RandomXCache, PublishedWordsAndItemsOfTestKey000) {
  // The words checked include the first and the last of the memory, index 33554431 being
  // kCacheWords - 1.
  const auto c = CacheStore::Get().Ours(Bytes("test key 000"));
  EXPECT_EQ(c->mem[0], 0x191e0e1d23c02186ULL);
  EXPECT_EQ(c->mem[1568413], 0xf1b62fe6210bf8b1ULL);
  EXPECT_EQ(c->mem[33554431], 0x1f47f056d05cd99bULL);
  const std::pair<uint64_t, uint64_t> r0[] = {{0, 0x680588a85ae222dbULL},
                                              {10000000, 0x7943a1f6186ffb72ULL},
                                              {20000000, 0x9035244d718095e1ULL},
                                              {30000000, 0x145a5091f7853099ULL}};
  for (auto [n, want] : r0) {
    uint64_t item[8];
    initDatasetItem(*c, item, n);
    EXPECT_EQ(item[0], want) << n;
  }

  rapidjson::Document doc;
  doc.Parse(testing::ReadFile("testdata/randomx.json").c_str());
  // A missing or malformed file must stop the test here, before the document is indexed.
  ASSERT_TRUE(doc.IsObject());
  int items = 0;
  for (const auto& cs : doc["cases"].GetArray()) {
    if (std::string(cs["kind"].GetString()) != "dataset_item") continue;
    // The items are computed from the cache fetched above, so a case for another key would be
    // compared with the wrong memory.
    ASSERT_EQ(std::string(cs["key"].GetString()), base::HexEncode(Bytes("test key 000")));
    EXPECT_EQ(ItemHex(*c, cs["index"].GetUint64()), cs["item"].GetString());
    ++items;
  }
  // Keeps the loop from passing without having compared anything, for example if the kind were
  // renamed in the file.
  EXPECT_EQ(items, 2);
}

// The two fills use different compression functions only on a CPU with AVX2; elsewhere kBest also
// selects the portable one. Comparing the whole memory covers every block, and as each block feeds
// later ones, an early difference spreads.
TEST(RandomXCache, PortableFillEqualsVectorFill) {
  CacheStore::Get().Clear();  // two 256 MiB fills side by side are enough
  const auto key = Bytes("test key 000");
  const auto c = CacheStore::Get().Ours(key);  // built with the fastest fill
  std::vector<uint64_t> mem(kCacheWords);
  argon2dFill(key, mem.data(), argonImpl::kPortable);
  EXPECT_EQ(0, std::memcmp(mem.data(), c->mem.get(), kCacheWords * sizeof(uint64_t)));
}

TEST(RandomXCache, DatasetItemsMatchLibrary) {
  std::vector<uint8_t> k60(60), k61;
  for (size_t i = 0; i < k60.size(); ++i) k60[i] = static_cast<uint8_t>(i * 37 + 1);
  k61 = k60;
  k61.push_back(0xEE);  // shares its first 60 bytes with k60
  std::vector<uint8_t> k100(100);
  for (size_t i = 0; i < k100.size(); ++i) k100[i] = static_cast<uint8_t>(255 - i);
  // Lengths 0, 12, 60, 61 and 100: the empty key, a short one, and keys at, just above and well
  // past the generator's limit. k60 must stay ahead of k61, whose branch below uses the items
  // saved for k60.
  const std::vector<std::vector<uint8_t>> keys = {{}, Bytes("test key 000"), k60, k61, k100};

  std::mt19937_64 rng(42);
  std::vector<std::string> k60Items;
  for (const auto& key : keys) {
    SCOPED_TRACE("key of " + std::to_string(key.size()) + " bytes");
    const auto e = CacheStore::Get().Both(key);
    // Both ends of the dataset and ten numbers in all for each key. The random ones continue a
    // single sequence, so they differ from key to key, apart from chance.
    std::vector<uint64_t> numbers = {0, 1, 12345, kDatasetItemCount - 1};
    for (int i = 0; i < 6; ++i) numbers.push_back(rng() % kDatasetItemCount);
    std::vector<std::string> got;
    for (uint64_t n : numbers) {
      got.push_back(ItemHex(*e.ours, n));
      EXPECT_EQ(got.back(), OracleItemHex(e.oracle.get(), n)) << "item " << n;
    }
    // Saved for the comparison with k61. The first four numbers are the same for both keys, so
    // equal memory and programs would give equal leading items.
    if (key == k60) k60Items = got;
    if (key == k61) {
      // Same programs (the generator sees 60 bytes), different Argon2 memory.
      const auto c60 = CacheStore::Get().Ours(k60);
      for (int i = 0; i < kCacheAccesses; ++i) {
        EXPECT_EQ(c60->progs[i].instrCount, e.ours->progs[i].instrCount);
      }
      // The initial Argon2 hash takes the entire key and its length, so the 61st byte changes the
      // memory even though the programs agree.
      EXPECT_NE(c60->mem[0], e.ours->mem[0]);
      EXPECT_NE(got, k60Items);
    }
  }
}

TEST(RandomXCache, ItemsAreTheSameOnEveryThread) {
  const auto c = CacheStore::Get().Ours(Bytes("test key 000"));
  std::vector<std::string> want;
  // The stride spreads the items widely: the largest number is 63 * 500009 = 31500567, still below
  // kDatasetItemCount. The expected texts are finished before any thread starts and are only read
  // afterwards.
  for (uint64_t n = 0; n < 64; ++n) want.push_back(ItemHex(*c, n * 500009));
  std::vector<std::thread> threads;
  // One counter for each thread, so no two threads write the same element and no lock is needed.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable changes while the threads run; the rest is
    // shared by reference and outlives them thanks to the joins.
    threads.emplace_back([&, t] {
      for (uint64_t n = 0; n < 64; ++n) {
        if (ItemHex(*c, n * 500009) != want[n]) ++mismatches[t];
      }
    });
  }
  // The counters may be read only after every thread has been joined.
  for (auto& t : threads) t.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace quarlex::pow::randomx
