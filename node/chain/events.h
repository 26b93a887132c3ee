#pragma once
// Chain events and their ordered delivery. Events are queued while the chain
// manager's write lock is held; the submitter takes them out together with a
// ticket before it releases the lock, and delivers them after. Tickets are
// served strictly in order, one delivery at a time, so listeners see every
// event in the order it was queued, across all submitting threads.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "consensus/block_index.h"
#include "core/types/block.h"
#include "node/chain/listener.h"

namespace quarlex::chain {

struct event {
  bool connect = false;  // false: disconnected
  types::Block b;
  const consensus::BlockIndex* idx = nullptr;
};

// The events of one submission and their place in the delivery order.
struct eventBatch {
  std::vector<event> events;
  uint64_t ticket = 0;
};

class eventDelivery {
 public:
  // With the chain's write lock held: moves the pending events out and gives
  // them the next ticket. A submission without events takes no ticket.
  eventBatch Take(std::vector<event>& pending);
  // Without the chain's lock: waits for the batch's turn, then calls every
  // listener for every event (listeners in subscription order).
  void Deliver(eventBatch batch, const std::vector<Listener*>& listeners);
  // True on a thread that is inside a listener call.
  static bool Delivering();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;     // next ticket to hand out; guarded by the chain's lock
  uint64_t serving_ = 0;  // ticket whose turn it is; guarded by mu_
};

}  // namespace quarlex::chain
