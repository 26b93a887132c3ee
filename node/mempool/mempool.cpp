/*
 * Decides which transactions enter the pool, keeps it within its byte budget and picks a block's
 * content from it. An admitted transaction passes from accept to add, which records it in pool_,
 * its spent outpoints in spends_ and its ranking data in a slot; when bytes_ then exceeds
 * MaxBytes, evict drops entries through removeLocked. These structures describe the same set of
 * entries, so they change together under an exclusive mu_, while the queries and SelectForBlock
 * read them under a shared one. Ranking uses each entry's own fee rate, so a well-paying child
 * does not lift its parent.
 */
#include "node/mempool/mempool.h"

#include <algorithm>
#include <utility>

#include "consensus/p2pkh.h"
#include "consensus/validation.h"
#include "internal/base/format.h"

namespace quarlex::mempool {

Instant SystemNow() {
  return Instant{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
}

// The length is tested first, so shorter or empty scripts are refused before any byte is indexed.
bool IsP2PKH(base::ByteView script) {
  return script.size() == 25 && script[0] == 0x76 && script[1] == 0xa9 && script[2] == 0x14 &&
         script[23] == 0x88 && script[24] == 0xac;
}

// An empty clock falls back to SystemNow, because calling an empty std::function would throw.
Mempool::Mempool(const ChainView& chain, Clock clock)
    : chain_(chain), clock_(clock ? std::move(clock) : Clock(SystemNow)) {}

// Checks that need only the transaction come first, then the chain's, then those that need mu_.
// Nothing is stored before add, so a refusal up to that point leaves the pool unchanged.
base::Result<TxDesc> Mempool::accept(const types::Tx& tx) {
  const base::Bytes raw = tx.Bytes();
  const types::Hash id = types::DoubleSHA256(raw);
  const auto size = static_cast<int64_t>(raw.size());

  if (tx.IsCoinbase()) return base::Fail(base::Errorf("%w: coinbase", ErrNonStandard));
  if (size > MaxStandardTxSize) return base::Fail(base::Errorf("%w: tx-size", ErrNonStandard));
  if (auto st = consensus::CheckTxSanity(tx); !st) return base::Fail(st.error());
  if (tx.Version != 1 && tx.Version != 2) {
    return base::Fail(base::Errorf("%w: version", ErrNonStandard));
  }
  for (const types::TxOut& out : tx.Outputs) {
    if (!IsP2PKH(out.ScriptPubKey)) {
      return base::Fail(base::Errorf("%w: scriptpubkey", ErrNonStandard));
    }
    if (out.Value < DustLimit) return base::Fail(base::Errorf("%w: dust", ErrNonStandard));
  }

  // The chain view is read before mu_ is taken, to keep the lock order.
  const consensus::Params& params = chain_.Params();
  const consensus::BlockIndex* tip = chain_.Tip();
  const int64_t h = tip->Height;
  const store::UtxoSet& utxo = chain_.Utxo();
  // A transaction that the next block could not hold would make every
  // template built from the pool invalid.
  if (!consensus::IsFinalTx(tx, h + 1, tip->MedianTimePast())) {
    return base::Fail(base::Errorf("%w: non-final", ErrNonStandard));
  }

  std::unique_lock lock(mu_);
  if (pool_.contains(id)) return base::Fail(ErrAlreadyInPool);
  if (utxo.Get(types::OutPoint{id, 0})) return base::Fail(ErrAlreadyKnown);

  entry e;
  // A standard transaction has at most 2439 inputs (41 bytes each at least),
  // each an output of at most MoneyLimit: the sum fits in 64 bits.
  int64_t in = 0;
  for (size_t i = 0; i < tx.Inputs.size(); ++i) {
    const types::OutPoint& prev = tx.Inputs[i].Prev;
    // The first spender wins: a later transaction that spends the same outpoint is refused
    // whatever fee it pays.
    if (auto s = spends_.find(prev); s != spends_.end()) {
      return base::Fail(
          base::Errorf("%w: input %d already spent by %s", ErrPoolConflict, i, s->second));
    }
    int64_t value = 0;
    // Declared outside the branches because script may view this coin's bytes and is still read
    // after the branch ends.
    std::optional<store::UtxoEntry> coin;
    base::ByteView script;
    // Parents in the pool need no maturity check, since coinbases are refused at the top.
    if (auto p = pool_.find(prev.TxID); p != pool_.end()) {
      const types::Tx& parent = *p->second.desc.Tx;
      if (prev.Index >= parent.Outputs.size()) {
        return base::Fail(base::Errorf("%w: bad output index", ErrMissingInputs));
      }
      value = parent.Outputs[prev.Index].Value;
      script = parent.Outputs[prev.Index].ScriptPubKey;
      e.parents.push_back(prev.TxID);
    } else {
      coin = utxo.Get(prev);
      if (!coin) return base::Fail(ErrMissingInputs);
      // Counts depth as of the next block: with the tip at 200, a coinbase from height 101 gives
      // 200 - 101 + 1 = 100, enough for a maturity of 100 but not of 101.
      if (coin->Coinbase && h - coin->Height + 1 < params.CoinbaseMaturity) {
        return base::Fail("bad-txns-premature-spend-of-coinbase");
      }
      value = coin->Value;
      script = coin->Script;
    }
    if (!IsP2PKH(script)) {
      return base::Fail(base::Errorf("%w: input %d spends non-P2PKH output", ErrNonStandard, i));
    }
    if (auto st = consensus::VerifyP2PKH(tx, static_cast<int64_t>(i), script); !st) {
      return base::Fail(
          base::Errorf("mandatory-script-verify-flag-failed: input %d: %v", i, st.error()));
    }
    in += value;
  }
  // CheckTxSanity bounds every output and their sum by the money limit.
  int64_t out = 0;
  for (const types::TxOut& o : tx.Outputs) out += o.Value;
  if (out > in) return base::Fail("bad-txns-in-belowout");
  const int64_t fee = in - out;
  // Cross-multiplied in 128 bits because the fee times 1000 may not fit in 64. At a minimum of
  // 1000, a 250-byte transaction passes with a fee of 250 and fails with 249.
  if (static_cast<__int128>(fee) * 1000 < static_cast<__int128>(size) * MinRelayFee) {
    return base::Fail(base::Errorf("%w: fee %d for %d bytes (min %d sat/kB)", ErrMinRelayFee, fee,
                                   size, MinRelayFee));
  }

  e.desc.Tx = std::make_shared<const types::Tx>(tx);
  e.desc.ID = id;
  e.desc.Fee = fee;
  e.desc.Size = size;
  e.desc.Added = clock_();
  // Copied now because add consumes e, and the stored entry may be evicted before the return.
  TxDesc desc = e.desc;
  add(std::move(e));
  // Eviction may remove the newcomer itself, either for its own low rate or as a descendant of a
  // cheaper entry.
  if (bytes_ > MaxBytes) {
    evict();
    if (!pool_.contains(id)) return base::Fail(ErrPoolFull);
  }
  return desc;
}

// Needs mu_ held exclusively and an id not yet in the pool; with a duplicate, emplace would keep
// the old entry while bytes_ grew.
void Mempool::add(entry e) {
  if (freeSlots_.empty()) {
    e.slot = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    e.slot = freeSlots_.back();
    freeSlots_.pop_back();
  }
  const types::Hash id = e.desc.ID;
  for (const types::TxIn& in : e.desc.Tx->Inputs) spends_[in.Prev] = id;
  bytes_ += e.desc.Size;
  // The slot can point at the stored entry because unordered_map elements keep their address
  // through a rehash.
  const entry& stored = pool_.emplace(id, std::move(e)).first->second;
  const TxDesc& d = stored.desc;
  slots_[stored.slot] =
      slot{d.FeeRate(), d.Added.Mono.time_since_epoch().count(), d.Size, d.Fee, &stored,
           // With height and time 0 no lock time is ever met.
           consensus::IsFinalTx(*d.Tx, 0, 0)};
}

// Needs mu_ held exclusively. Without descendants, the children stay and their parents lists still
// name this id; selection passes them over until it is taken out.
void Mempool::removeLocked(const types::Hash& id, bool withDescendants) {
  // An explicit stack: a chain of descendants may be as long as the pool.
  std::vector<types::Hash> todo{id};
  while (!todo.empty()) {
    const types::Hash cur = todo.back();
    todo.pop_back();
    auto it = pool_.find(cur);
    // A child that spends two outputs of one parent is pushed twice; the second visit ends here.
    if (it == pool_.end()) continue;
    // Keeps the transaction alive past the erase, as its inputs and outputs are still walked
    // below.
    const std::shared_ptr<const types::Tx> tx = it->second.desc.Tx;
    bytes_ -= it->second.desc.Size;
    slots_[it->second.slot].e = nullptr;
    freeSlots_.push_back(it->second.slot);
    pool_.erase(it);
    for (const types::TxIn& in : tx->Inputs) {
      if (auto s = spends_.find(in.Prev); s != spends_.end() && s->second == cur) spends_.erase(s);
    }
    if (!withDescendants) continue;
    for (size_t k = tx->Outputs.size(); k-- > 0;) {
      // The children's spends_ records outlive the parent's erase, which is how they are found
      // here.
      auto s = spends_.find(types::OutPoint{cur, static_cast<uint32_t>(k)});
      if (s != spends_.end()) todo.push_back(s->second);
    }
  }
}

// Each round scans the slots for the lowest rate and removes that entry with its descendants, even
// those that pay more.
void Mempool::evict() {
  while (bytes_ > MaxBytes && !pool_.empty()) {
    const slot* lowest = nullptr;
    for (const slot& s : slots_) {
      if (s.e != nullptr && (lowest == nullptr || s.rate < lowest->rate)) lowest = &s;
    }
    // The id is copied because the removal destroys the entry that holds it.
    removeLocked(types::Hash(lowest->e->desc.ID), true);
  }
}

bool Mempool::Has(const types::Hash& id) const {
  std::shared_lock lock(mu_);
  return pool_.contains(id);
}

// The returned pointer keeps the transaction alive even if the entry is removed later.
std::shared_ptr<const types::Tx> Mempool::Get(const types::Hash& id) const {
  std::shared_lock lock(mu_);
  auto it = pool_.find(id);
  if (it == pool_.end()) return nullptr;
  return it->second.desc.Tx;
}

std::optional<TxDesc> Mempool::Desc(const types::Hash& id) const {
  std::shared_lock lock(mu_);
  auto it = pool_.find(id);
  if (it == pool_.end()) return std::nullopt;
  return it->second.desc;
}

bool Mempool::IsSpent(const types::OutPoint& o) const {
  std::shared_lock lock(mu_);
  return spends_.contains(o);
}

std::vector<TxDesc> Mempool::Txs() const {
  std::shared_lock lock(mu_);
  std::vector<TxDesc> out;
  out.reserve(pool_.size());
  for (const auto& [id, e] : pool_) out.push_back(e.desc);
  return out;
}

std::vector<Mempool::RateSize> Mempool::Rates() const {
  std::shared_lock lock(mu_);
  std::vector<RateSize> out;
  out.reserve(pool_.size());
  for (const slot& s : slots_) {
    if (s.e != nullptr) out.push_back(RateSize{s.rate, s.size});
  }
  return out;
}

PoolInfo Mempool::Info() const {
  std::shared_lock lock(mu_);
  return PoolInfo{pool_.size(), bytes_};
}

Selection Mempool::SelectForBlock(int64_t maxBytes) const {
  const consensus::BlockIndex* tip = chain_.Tip();
  return SelectForBlock(maxBytes, tip->Height + 1, tip->MedianTimePast());
}

Selection Mempool::SelectForBlock(int64_t maxBytes, int64_t height, int64_t lockTime) const {
  std::shared_lock lock(mu_);

  std::vector<slot> items;
  items.reserve(pool_.size());
  for (const slot& s : slots_) {
    if (s.e == nullptr) continue;
    if (s.alwaysFinal || consensus::IsFinalTx(*s.e->desc.Tx, height, lockTime)) items.push_back(s);
  }
  const auto better = [](const slot& a, const slot& b) {
    if (a.rate != b.rate) return a.rate > b.rate;
    return a.added < b.added;
  };

  // The order is only needed as far as a candidate could still fit, which in
  // a full pool is a small head of the list: it is sorted in growing chunks,
  // items[0, sorted) being in final order.
  size_t sorted = 0;
  size_t chunk = 4096;
  auto sortMore = [&] {
    const size_t upTo = std::min(items.size(), sorted + chunk);
    if (upTo < items.size()) {
      // Moves the best remaining candidates to the front unordered, so the sort below handles just
      // this chunk. Chunks double, so sorted goes 4096, 12288, 28672.
      std::nth_element(items.begin() + static_cast<ptrdiff_t>(sorted),
                       items.begin() + static_cast<ptrdiff_t>(upTo), items.end(), better);
    }
    std::sort(items.begin() + static_cast<ptrdiff_t>(sorted),
              items.begin() + static_cast<ptrdiff_t>(upTo), better);
    sorted = upTo;
    chunk *= 2;
  };

  Selection sel;
  int64_t size = 0;
  // Indexed by slot number, not by position in items.
  std::vector<bool> chosen(slots_.size(), false);
  auto parentsChosen = [&](const entry* e) {
    for (const types::Hash& p : e->parents) {
      auto it = pool_.find(p);
      if (it == pool_.end() || !chosen[it->second.slot]) return false;
    }
    return true;
  };
  // The caller must have checked the budget and the parents; appending here is what puts parents
  // before children.
  auto take = [&](const slot& s) {
    chosen[s.e->slot] = true;
    size += s.size;
    sel.Fees += s.fee;
    sel.Txs.push_back(SelectedTx{s.e->desc.Tx, s.fee});
  };

  // First pass. A candidate that does not fit now never will (the running
  // size only grows), so the pass ends early once the budget left is below
  // every unsorted candidate, and later passes look only at the candidates
  // that waited for a parent.
  std::vector<const slot*> waiting;
  for (size_t pos = 0; pos < items.size(); ++pos) {
    if (pos == sorted) {
      int64_t smallest = items[pos].size;
      for (size_t j = pos; j < items.size(); ++j) smallest = std::min(smallest, items[j].size);
      // With 1000 bytes allowed, 900 used and a smallest candidate of 150, the 100 left can hold
      // none of the rest.
      if (maxBytes - size < smallest) break;
      sortMore();
    }
    const slot& s = items[pos];
    if (size + s.size > maxBytes) continue;
    if (parentsChosen(s.e)) {
      take(s);
    } else {
      // The pointer stays good because sortMore moves only elements from sorted onward, and pos is
      // below that.
      waiting.push_back(&s);
    }
  }
  // A child at rate 50 whose parent pays 10 waits in the first pass, then is taken here once the
  // parent is in. Passes repeat until one takes nothing, which leaves out children of parents that
  // did not fit.
  for (bool progress = !waiting.empty(); progress;) {
    progress = false;
    size_t kept = 0;
    for (const slot* s : waiting) {
      if (size + s->size > maxBytes) continue;
      if (!parentsChosen(s->e)) {
        // Compacts in place: kept does not pass the element being read, so no unread pointer is
        // overwritten and rate order is preserved.
        waiting[kept++] = s;
        continue;
      }
      take(*s);
      progress = true;
    }
    waiting.resize(kept);
  }
  return sel;
}

}  // namespace quarlex::mempool
