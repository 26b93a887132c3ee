/*
 * Numbers batches of events in Take and calls the listeners in that order in Deliver; every ticket
 * handed out must reach Deliver, or later batches wait forever.
 */
#include "node/chain/events.h"

#include <utility>

namespace quarlex::chain {

namespace {
// Kept per thread, so other threads may submit while one delivers.
thread_local bool delivering = false;
}  // namespace

eventBatch eventDelivery::Take(std::vector<event>& pending) {
  eventBatch batch;
  if (pending.empty()) return batch;
  batch.events = std::move(pending);
  pending.clear();
  batch.ticket = next_++;
  return batch;
}

void eventDelivery::Deliver(eventBatch batch, const std::vector<Listener*>& listeners) {
  // An empty batch holds the default ticket 0, not one it was given; waiting on it would hang once
  // serving_ has passed 0.
  if (batch.events.empty()) return;
  {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return serving_ == batch.ticket; });
  }
  // The turn passes on even if a listener throws: a stuck ticket would stop
  // every later delivery.
  struct passTurn {
    eventDelivery* d;
    ~passTurn() {
      delivering = false;
      {
        std::lock_guard<std::mutex> g(d->mu_);
        ++d->serving_;
      }
      d->cv_.notify_all();
    }
  } pass{this};
  delivering = true;
  for (const event& ev : batch.events) {
    for (Listener* l : listeners) {
      if (ev.connect) {
        l->BlockConnected(ev.b, ev.idx);
      } else {
        l->BlockDisconnected(ev.b, ev.idx);
      }
    }
  }
}

bool eventDelivery::Delivering() { return delivering; }

}  // namespace quarlex::chain
