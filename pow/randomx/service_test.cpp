/*
 * Exercises the hashing service with three kinds of cache. Some tests pass a builder that makes
 * key-only caches, to check list order, the moment of a drop, build counts and which calls wait.
 * Others return real caches from CacheStore and expect one fixed hash, whatever thread or
 * execution path produced it. The last goes through the process-wide functions and compares with
 * the reference library. Builders refer to locals of the test, so those are declared before the
 * Service that calls them.
 */
#include "pow/randomx/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "internal/base/hex.h"
#include "pow/randomx/exec_memory.h"
#include "pow/randomx/jit.h"
#include "pow/randomx/test_support.h"

namespace quarlex::pow::randomx {
namespace {

using testing::Bytes;
using testing::CacheStore;

// A stand-in for the 256 MiB build: a cache that holds only its key, so the
// list's order and counters can be checked without building real caches.
struct FakeBuilder {
  std::atomic<int> calls{0};
  std::chrono::milliseconds delay{0};

  // The returned function keeps a pointer to this object, so a FakeBuilder must stay in place for
  // as long as a Service can call it.
  Service::Builder Get() {
    return [this](std::span<const uint8_t> key) {
      ++calls;
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      auto c = std::make_shared<cache>();
      // The service's list holds only cache pointers, so the key has to travel inside the cache
      // for a later lookup to find it.
      c->key.assign(key.begin(), key.end());
      return std::shared_ptr<const cache>(c);
    };
  }
};

std::vector<std::vector<uint8_t>> Keys(std::initializer_list<const char*> names) {
  std::vector<std::vector<uint8_t>> out;
  for (const char* n : names) out.push_back(Bytes(n));
  return out;
}

TEST(RandomXService, MostRecentlyUsedList) {
  struct Step {
    const char* op;  // "get" or "has"
    const char* key;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int64_t builds;
    std::vector<std::vector<uint8_t>> list;
  };
  // With room for two, A B C leaves [C, B]. In A B A C the second A is a hit that moves to the
  // front, so C pushes out B. A has(A) in the same place moves nothing, so there C pushes out A.
  // The empty key is an ordinary key: built once, then found.
  const Case cases[] = {
      {"A B C", {{"get", "A"}, {"get", "B"}, {"get", "C"}}, 3, Keys({"C", "B"})},
      {"A B A C", {{"get", "A"}, {"get", "B"}, {"get", "A"}, {"get", "C"}}, 3, Keys({"C", "A"})},
      {"A B has(A) C",
       {{"get", "A"}, {"get", "B"}, {"has", "A"}, {"get", "C"}},
       3,
       Keys({"C", "B"})},
      {"empty key", {{"get", ""}, {"get", ""}}, 1, Keys({""})},
  };
  for (const Case& c : cases) {
    FakeBuilder fb;
    Service s(Service::Options{.maxCaches = 2, .vmPoolSize = 1, .build = fb.Get()});
    for (const Step& st : c.steps) {
      const auto key = Bytes(st.key);
      if (std::string(st.op) == "get") {
        EXPECT_EQ(s.getCache(key)->key, key) << c.name;
      } else {
        EXPECT_TRUE(s.HasCache(key)) << c.name;
      }
    }
    EXPECT_EQ(s.CacheBuilds(), c.builds) << c.name;
    EXPECT_EQ(fb.calls.load(), c.builds) << c.name;
    EXPECT_EQ(s.cacheKeys(), c.list) << c.name;
  }
  // After A, B, has(A), C the dropped A is no longer reported.
  FakeBuilder fb;
  Service s(Service::Options{.maxCaches = 2, .vmPoolSize = 1, .build = fb.Get()});
  s.getCache(Bytes("A"));
  s.getCache(Bytes("B"));
  EXPECT_TRUE(s.HasCache(Bytes("A")));
  s.getCache(Bytes("C"));
  EXPECT_FALSE(s.HasCache(Bytes("A")));
  EXPECT_FALSE(s.HasCache(Bytes("")));
}

TEST(RandomXService, DroppedCacheIsReleasedBeforeTheNextBuild) {
  std::weak_ptr<const cache> first;
  bool releasedBeforeThird = false;
  int calls = 0;
  Service s(
      Service::Options{.maxCaches = 2, .vmPoolSize = 1, .build = [&](std::span<const uint8_t> key) {
                         // The third build is the one for C. By then A must already be gone, so
                         // that only B and the cache being built take memory.
                         if (++calls == 3) releasedBeforeThird = first.expired();
                         auto c = std::make_shared<cache>();
                         c->key.assign(key.begin(), key.end());
                         return std::shared_ptr<const cache>(c);
                       }});
  // The returned pointer is a temporary that dies with this statement, which leaves the service as
  // the only owner of A.
  first = s.getCache(Bytes("A"));
  s.getCache(Bytes("B"));
  s.getCache(Bytes("C"));
  EXPECT_TRUE(releasedBeforeThird);

  // A cache still held by a caller outlives its drop.
  auto held = s.getCache(Bytes("D"));
  // The list goes from [D, C] to [E, D] and then [F, E], so D is dropped while held still points
  // to it.
  s.getCache(Bytes("E"));
  s.getCache(Bytes("F"));
  EXPECT_FALSE(s.HasCache(Bytes("D")));
  EXPECT_EQ(held->key, Bytes("D"));
}

TEST(RandomXService, SameNewKeyIsBuiltOnce) {
  FakeBuilder fb;
  // Long enough for the other threads to ask while the first is still building. A thread that
  // comes late simply gets a hit, so the expected count holds either way.
  fb.delay = std::chrono::milliseconds(200);
  Service s(Service::Options{.maxCaches = 2, .vmPoolSize = 1, .build = fb.Get()});
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { s.getCache(Bytes("same")); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(fb.calls.load(), 1);
  EXPECT_EQ(s.CacheBuilds(), 1);
}

TEST(RandomXService, HitsAndQueriesDoNotWaitForABuild) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool building = false;
  Service s(
      Service::Options{.maxCaches = 2, .vmPoolSize = 1, .build = [&](std::span<const uint8_t> key) {
                         if (std::string(key.begin(), key.end()) == "slow") {
                           std::unique_lock lock(mu);
                           building = true;
                           cv.notify_all();
                           cv.wait(lock, [&] { return release; });
                         }
                         auto c = std::make_shared<cache>();
                         c->key.assign(key.begin(), key.end());
                         return std::shared_ptr<const cache>(c);
                       }});
  s.getCache(Bytes("fast"));
  std::thread builder([&] { s.getCache(Bytes("slow")); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return building; });
  }
  // The build of "slow" is running: queries and hits are answered now.
  EXPECT_TRUE(s.HasCache(Bytes("fast")));
  EXPECT_FALSE(s.HasCache(Bytes("slow")));
  // If a hit had to wait for the running build, the test would hang here, because release is set
  // only further down.
  EXPECT_EQ(s.getCache(Bytes("fast"))->key, Bytes("fast"));
  EXPECT_EQ(s.CacheBuilds(), 1);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  builder.join();
  EXPECT_TRUE(s.HasCache(Bytes("slow")));
  EXPECT_EQ(s.CacheBuilds(), 2);
}

TEST(RandomXService, PoolSize) {
  EXPECT_EQ(vmPoolSizeFor(0), 1);
  EXPECT_EQ(vmPoolSizeFor(1), 1);
  EXPECT_EQ(vmPoolSizeFor(5), 5);
  EXPECT_EQ(vmPoolSizeFor(16), 8);
}

TEST(RandomXService, ConcurrentHashesShareABoundedPool) {
  const auto key = Bytes("test key 000");
  const auto shared = CacheStore::Get().Ours(key);
  struct Case {
    int pool;
    int threads;
  };
  for (const Case c : {Case{1, 3}, Case{2, 6}}) {
    int builds = 0;
    Service s(Service::Options{
        .maxCaches = 2, .vmPoolSize = c.pool, .build = [&](std::span<const uint8_t>) {
          // A plain int is enough because the service runs one build at a time, and the count is
          // read after the threads are joined.
          ++builds;
          return shared;
        }});
    std::vector<std::string> got(c.threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back(
          [&, t] { got[t] = base::HexEncode(s.Hash(key, Bytes("This is a test"))); });
    }
    for (auto& t : threads) t.join();
    for (const auto& g : got) {
      EXPECT_EQ(g, "639183aae1bf4c9a35884cb46b09cad9175f04efd7684e7262a0ac1c2f0b4e3f");
    }
    EXPECT_EQ(builds, 1);
    // How many machines get created depends on timing: with a pool of 2, six threads may end up
    // using one or two.
    EXPECT_LE(s.vmCount(), c.pool);
    EXPECT_GE(s.vmCount(), 1);
  }
}

TEST(RandomXService, InterpreterWhenCodeCannotRun) {
  const auto key = Bytes("test key 000");
  const auto real = CacheStore::Get().Ours(key);
  // The same cache without its compiled items, as built where code memory
  // was refused.
  auto bare = std::make_shared<cache>();
  bare->key = real->key;
  bare->progs = real->progs;
  bare->mem.reset(static_cast<uint64_t*>(std::malloc(kCacheWords * sizeof(uint64_t))));
  std::memcpy(bare->mem.get(), real->mem.get(), kCacheWords * sizeof(uint64_t));
  struct Case {
    const char* name;
    std::shared_ptr<const cache> c;
    bool refuseCodeMemory;
    bool wantCompiled;
  };
  // jitAvailable() decides the first case, so the test also holds on platforms without compiled
  // code; the other two must fall back everywhere.
  const Case cases[] = {
      {"compiled", real, false, jitAvailable()},
      {"no item code", bare, false, false},
      {"code memory refused", real, true, false},
  };
  for (const Case& c : cases) {
    Service s(Service::Options{
        .maxCaches = 2, .vmPoolSize = 1, .build = [&](std::span<const uint8_t>) { return c.c; }});
    // Set only now, when the real cache has long been built with its item code, so the refusal
    // affects nothing but what Hash itself allocates.
    internal::failExecMapsForTesting(c.refuseCodeMemory);
    const std::string got = base::HexEncode(s.Hash(key, Bytes("This is a test")));
    internal::failExecMapsForTesting(false);
    EXPECT_EQ(got, "639183aae1bf4c9a35884cb46b09cad9175f04efd7684e7262a0ac1c2f0b4e3f") << c.name;
    // The machine keeps program code only when it ran compiled.
    auto vm = s.getVM();
    // With a pool of one, getVM hands back the very machine that computed the hash.
    EXPECT_EQ(vm->jit != nullptr, c.wantCompiled) << c.name;
    s.putVM(std::move(vm));
  }
}

TEST(RandomXService, ProcessWideServiceBuildsTheEmptyKey) {
  CacheStore::Get().Clear();  // keep at most a few 256 MiB caches resident
  const std::vector<uint8_t> empty;
  const int64_t before = CacheBuilds();
  EXPECT_FALSE(HasCache(empty));
  const auto h = Hash(empty, Bytes("input"));
  EXPECT_TRUE(HasCache(empty));
  EXPECT_EQ(CacheBuilds(), before + 1);
  // Compared with the reference library's light-mode hash.
  randomx_cache* rc = randomx_alloc_cache(RANDOMX_FLAG_DEFAULT);
  randomx_init_cache(rc, nullptr, 0);
  // Hardware AES may be missing, in which case creation returns null and the software mode is
  // used; both give the same hash.
  randomx_vm* vm = randomx_create_vm(RANDOMX_FLAG_HARD_AES, rc, nullptr);
  if (vm == nullptr) vm = randomx_create_vm(RANDOMX_FLAG_DEFAULT, rc, nullptr);
  const std::string in = "input";
  uint8_t want[32];
  randomx_calculate_hash(vm, in.data(), in.size(), want);
  // The machine still refers to the cache, so it goes first.
  randomx_destroy_vm(vm);
  randomx_release_cache(rc);
  EXPECT_EQ(base::HexEncode(h), base::HexEncode(want));
  // A second hash is a hit.
  Hash(empty, Bytes("again"));
  EXPECT_EQ(CacheBuilds(), before + 1);
}

}  // namespace
}  // namespace quarlex::pow::randomx
