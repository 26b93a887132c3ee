// Delivery of chain events: after the lock is released, in queue order
// across threads, one delivery at a time, never to a listener that submits.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "internal/base/format.h"
#include "node/chain/chain_test_util.h"

namespace quarlex::chain {
namespace {

using testutil::ChainFixture;

// Blocks in its first connection until released, then records; it also
// checks that the chain's lock is free while it runs.
class SlowListener : public Listener {
 public:
  explicit SlowListener(Chain** chain) : chain_(chain) {}
  void BlockConnected(const types::Block&, const consensus::BlockIndex* idx) override {
    // A read-locked query would wait forever if the write lock were held.
    EXPECT_GE((*chain_)->Height(), idx->Height);
    if (first_.exchange(false)) {
      entered.set_value();
      release.get_future().wait();
    }
    std::lock_guard<std::mutex> g(mu_);
    order.push_back(idx->Height);
  }
  void BlockDisconnected(const types::Block&, const consensus::BlockIndex*) override {}

  std::promise<void> entered;
  std::promise<void> release;
  std::mutex mu_;
  std::vector<int64_t> order;

 private:
  Chain** chain_;
  std::atomic<bool> first_{true};
};

class EventsTest : public ChainFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(Open()); }
};

TEST_F(EventsTest, LaterSubmissionWaitsForTheEarlierDelivery) {
  auto blocks = miner.MineChain(params.GenesisHash, 2);
  Chain* raw = chain.get();
  SlowListener slow(&raw);
  chain->Subscribe(&slow);

  std::thread first([&] { EXPECT_TRUE(chain->ProcessBlock(blocks[0])); });
  slow.entered.get_future().wait();  // the first delivery is running, the lock is free
  std::atomic<bool> secondDone{false};
  std::thread second([&] {
    EXPECT_TRUE(chain->ProcessBlock(blocks[1]));
    secondDone = true;
  });
  // The second block is connected (its lock section is over) but its events
  // wait for the first delivery.
  while (chain->Height() < 2) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(secondDone);
  slow.release.set_value();
  first.join();
  second.join();
  EXPECT_EQ(slow.order, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"+1", "+2"}));
}

TEST_F(EventsTest, ConcurrentSubmittersDeliverInChainOrder) {
  // Four threads race to submit one chain; whatever interleaving the lock
  // gives, the listeners see heights in ascending order, each once.
  auto blocks = miner.MineChain(params.GenesisHash, 40);
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < blocks.size();) {
        // Blocks may arrive ahead of their parents: they wait as orphans.
        auto s = chain->ProcessBlock(blocks[i]);
        if (!s) {
          EXPECT_TRUE(s.error().Is(ErrOrphanBlock)) << s.error().Message();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(chain->Height(), 40);
  std::vector<std::string> want;
  for (int h = 1; h <= 40; ++h) want.push_back(base::Sprintf("+%d", h));
  EXPECT_EQ(rec.Events(), want);
}

class Resubmitter : public Listener {
 public:
  Resubmitter(Chain* c, types::Block b) : c_(c), b_(std::move(b)) {}
  void BlockConnected(const types::Block&, const consensus::BlockIndex*) override {
    result = c_->ProcessBlock(b_);
  }
  void BlockDisconnected(const types::Block&, const consensus::BlockIndex*) override {}
  base::Status result;

 private:
  Chain* c_;
  types::Block b_;
};

TEST_F(EventsTest, ListenerThatSubmitsIsRefusedInsteadOfHanging) {
  auto blocks = miner.MineChain(params.GenesisHash, 2);
  Resubmitter r(chain.get(), blocks[1]);
  chain->Subscribe(&r);
  Submit({blocks[0]});
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().Is(ErrReentrant));
  EXPECT_EQ(chain->Height(), 1);
}

TEST_F(EventsTest, ListenersFollowSubscriptionOrder) {
  struct Tagged : Listener {
    Tagged(std::vector<char>* out, char tag) : out(out), tag(tag) {}
    void BlockConnected(const types::Block&, const consensus::BlockIndex*) override {
      out->push_back(tag);
    }
    void BlockDisconnected(const types::Block&, const consensus::BlockIndex*) override {}
    std::vector<char>* out;
    char tag;
  };
  std::vector<char> seen;
  Tagged pool(&seen, 'm'), wallet(&seen, 'w'), peers(&seen, 'p');
  chain->Subscribe(&pool);
  chain->Subscribe(&wallet);
  chain->Subscribe(&peers);
  Submit(miner.MineChain(params.GenesisHash, 2));
  EXPECT_EQ(std::string(seen.begin(), seen.end()), "mwpmwp");
}

}  // namespace
}  // namespace quarlex::chain
