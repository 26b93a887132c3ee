// What the rest of the node reads of the chain: the applied main chain and
// its tip, locators and header lists for peers, the next block's target and
// reward, confirmed transactions, and the lock-free views of the header tree
// and the block store.

#include <algorithm>

#include "consensus/difficulty.h"
#include "consensus/reward.h"
#include "internal/base/bytes.h"
#include "internal/base/format.h"
#include "node/chain/chain.h"

namespace quarlex::chain {

namespace {

// The chains whose read lock this thread holds through Locked, innermost
// first. The lock prefers writers and is not recursive: taking it again
// while a writer waits would block the thread against itself.
struct lockedFrame {
  const void* chain;
  const lockedFrame* outer;
};
thread_local const lockedFrame* lockedFrames = nullptr;

bool heldByThisThread(const void* chain) {
  for (const lockedFrame* f = lockedFrames; f != nullptr; f = f->outer) {
    if (f->chain == chain) return true;
  }
  return false;
}

// A block older than this (against the clock) means the node is catching up.
constexpr int64_t InitialDownloadAge = 86'400;
// The locator lists this many hashes one by one before its steps double.
constexpr size_t LocatorDense = 10;

}  // namespace

Chain::readLock::readLock(const Chain& c) : mu_(heldByThisThread(&c) ? nullptr : &c.mu_) {
  if (mu_ != nullptr) mu_->lock_shared();
}

Chain::readLock::~readLock() {
  if (mu_ != nullptr) mu_->unlock_shared();
}

const Chain::BlockIndex* Chain::Tip() const {
  readLock lock(*this);
  return main_.back();
}

int64_t Chain::Height() const {
  readLock lock(*this);
  return main_.back()->Height;
}

const Chain::BlockIndex* Chain::AtHeight(int64_t height) const {
  readLock lock(*this);
  if (height < 0 || height >= static_cast<int64_t>(main_.size())) return nullptr;
  return main_[static_cast<size_t>(height)];
}

bool Chain::IsOrphan(const types::Hash& hash) const {
  readLock lock(*this);
  return orphans_.Has(hash);
}

size_t Chain::OrphanCount() const {
  readLock lock(*this);
  return orphans_.Count();
}

bool Chain::InMainChain(const types::Hash& hash) const {
  readLock lock(*this);
  const BlockIndex* idx = cc_->Get(hash);
  return idx != nullptr && onMain(idx);
}

bool Chain::IsKnown(const types::Hash& hash) const {
  readLock lock(*this);
  if (const BlockIndex* idx = cc_->Get(hash);
      idx != nullptr && (idx->HaveData() || idx->IsInvalid())) {
    return true;
  }
  return orphans_.Has(hash);
}

const Chain::BlockIndex* Chain::HaveBlock(const types::Hash& hash) const {
  readLock lock(*this);
  const BlockIndex* idx = cc_->Get(hash);
  if (idx == nullptr || !idx->HaveData() || idx->IsInvalid()) return nullptr;
  return idx;
}

std::vector<types::Hash> Chain::Locator() const {
  readLock lock(*this);
  std::vector<types::Hash> out;
  int64_t step = 1;
  for (int64_t h = main_.back()->Height; h > 0; h -= step) {
    out.push_back(main_[static_cast<size_t>(h)]->Hash);
    if (out.size() >= LocatorDense) step *= 2;
  }
  out.push_back(main_.front()->Hash);
  return out;
}

int64_t Chain::FindLocatorFork(std::span<const types::Hash> locator) const {
  readLock lock(*this);
  for (const types::Hash& hash : locator) {
    const BlockIndex* idx = cc_->Get(hash);
    if (idx != nullptr && onMain(idx)) return idx->Height;
  }
  return 0;
}

std::vector<types::Header> Chain::MainHeaders(int64_t start, int maxCount,
                                              const types::Hash& stop) const {
  readLock lock(*this);
  std::vector<types::Header> out;
  const int64_t tip = main_.back()->Height;
  if (maxCount <= 0 || start >= tip) return out;
  const int64_t from = std::max<int64_t>(start, -1) + 1;
  out.reserve(static_cast<size_t>(std::min<int64_t>(maxCount, tip - from + 1)));
  for (int64_t h = from; h <= tip && out.size() < static_cast<size_t>(maxCount); ++h) {
    const BlockIndex* idx = main_[static_cast<size_t>(h)];
    out.push_back(idx->Header);
    if (idx->Hash == stop) break;
  }
  return out;
}

std::vector<types::Hash> Chain::MainChainHashes(int64_t start, int count) const {
  readLock lock(*this);
  std::vector<types::Hash> out;
  const int64_t tip = main_.back()->Height;
  if (count <= 0 || start < 0 || start > tip) return out;
  const int64_t end = std::min<int64_t>(tip, start + count - 1);
  out.reserve(static_cast<size_t>(end - start + 1));
  for (int64_t h = start; h <= end; ++h) out.push_back(main_[static_cast<size_t>(h)]->Hash);
  return out;
}

uint32_t Chain::NextBits(int algo) const {
  readLock lock(*this);
  return consensus::NextBits(main_.back(), algo, p_);
}

int64_t Chain::NextReward(int algo) const {
  readLock lock(*this);
  return consensus::BlockReward(main_.back(), algo, p_);
}

void Chain::Locked(const std::function<void(const BlockIndex*)>& fn) const {
  readLock lock(*this);
  lockedFrame frame{this, lockedFrames};
  lockedFrames = &frame;
  struct popFrame {
    const lockedFrame* outer;
    ~popFrame() { lockedFrames = outer; }
  } pop{frame.outer};
  fn(main_.back());
}

base::Result<Chain::ConfirmedTx> Chain::FindTx(const types::Hash& txid) const {
  if (txidx_ == nullptr) return base::Fail(store::ErrNotFound);
  const std::optional<store::TxLocation> loc = txidx_->Get(txid);
  const BlockIndex* block = nullptr;
  // Applied blocks the index has not taken yet (a write of it failed): they
  // are searched directly, so that a confirmed transaction is found anyway.
  std::vector<const BlockIndex*> unindexed;
  {
    readLock lock(*this);
    // Entries of disconnected blocks stay in the index: only the applied
    // main chain counts.
    if (loc) {
      block = cc_->Get(loc->Block);
      if (block != nullptr && !onMain(block)) block = nullptr;
    }
    if (block == nullptr) {
      if (const BlockIndex* last = txTip(); last != nullptr) {
        for (size_t h = static_cast<size_t>(firstUnindexed(last)); h < main_.size(); ++h) {
          unindexed.push_back(main_[h]);
        }
      }
    }
  }
  if (block == nullptr) {
    for (const BlockIndex* idx : unindexed) {
      auto b = st_->GetBlock(idx->Hash);
      if (!b) continue;
      for (types::Tx& tx : b->Txs) {
        if (tx.TxID() == txid) return ConfirmedTx{std::move(tx), idx};
      }
    }
    return base::Fail(store::ErrNotFound);
  }
  auto bytes = st_->ReadBlockRange(loc->Block, loc->Off, loc->Len);
  if (!bytes) return base::Fail(bytes.error());
  base::Reader r(*bytes);
  auto tx = types::DeserializeTx(r);
  if (!tx || tx->TxID() != txid) {
    return base::Fail(base::Sprintf("chain: txindex entry for %s is corrupt", txid));
  }
  return ConfirmedTx{std::move(*tx), block};
}

bool Chain::InitialDownload() const {
  readLock lock(*this);
  const int64_t tipTime = static_cast<int64_t>(static_cast<uint32_t>(main_.back()->Header.Time));
  // tipTime < now - age, written so that no clock value can overflow it.
  return tipTime + InitialDownloadAge < now_();
}

base::Result<types::Block> Chain::GetBlock(const types::Hash& hash) const {
  return st_->GetBlock(hash);
}

std::pair<bool, const Chain::BlockIndex*> Chain::IsFinal(const types::Hash& hash) const {
  const BlockIndex* idx = cc_->Get(hash);
  if (idx == nullptr) return {false, nullptr};
  return {cc_->IsFinal(idx), idx};
}

}  // namespace quarlex::chain
