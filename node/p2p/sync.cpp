// Header-first synchronisation and block download, and the answers to
// "getheaders", "getblocks" and "getdata".
#include <algorithm>

#include "consensus/pow_check.h"
#include "internal/base/format.h"
#include "node/chain/errors.h"
#include "node/p2p/server.h"

namespace quarlex::p2p {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {
constexpr size_t kMaxQueue = 50'000;
constexpr size_t kMaxInflight = 16;
constexpr size_t kMaxHeaderHeights = 200'000;
constexpr int kMaxBlocksAnswer = 500;
constexpr auto kHeadersSuppression = 2s;
constexpr int64_t kRandomXKeyWindow = 3'600;
}  // namespace

// ---- Server tables ----

std::optional<int64_t> Server::headerHeight(const types::Hash& h) const {
  if (const auto* idx = chain_->Get(h)) return idx->Height;
  std::lock_guard g(mu_);
  auto it = hdrHeight_.find(h);
  if (it == hdrHeight_.end()) return std::nullopt;
  return it->second;
}

void Server::setHeaderHeight(const types::Hash& h, int64_t height) {
  std::lock_guard g(mu_);
  if (hdrHeight_.size() >= kMaxHeaderHeights && hdrHeight_.count(h) == 0) hdrHeight_.clear();
  hdrHeight_[h] = height;
}

bool Server::claim(uint64_t peerID, const types::Hash& h) {
  std::lock_guard g(mu_);
  auto it = requested_.find(h);
  if (it != requested_.end() && it->second != peerID && peers_.count(it->second) != 0) {
    return false;
  }
  requested_[h] = peerID;
  return true;
}

void Server::unclaim(const types::Hash& h) {
  std::lock_guard g(mu_);
  requested_.erase(h);
}

// ---- Header requests ----

void Peer::sendGetHeaders() {
  auto locator = s_->chain_->Locator();
  {
    std::lock_guard g(mu_);
    const auto t = s_->mono();
    if (!locator.empty() && locator[0] == lastLocator_ && t - lastGHTime_ < kHeadersSuppression) {
      return;
    }
    lastLocator_ = locator.empty() ? types::Hash{} : locator[0];
    lastGHTime_ = t;
  }
  LocatorMsg m;
  m.Locator = std::move(locator);
  send(CmdGetHeaders, m.Encode());
}

void Peer::onHeaders(const std::vector<types::Header>& headers) {
  if (headers.empty()) return;
  auto prevHeight = s_->headerHeight(headers[0].PrevBlock);
  if (!prevHeight) {
    s_->Misbehave(*this, 5, "unconnected headers");
    sendGetHeaders();
    return;
  }
  int64_t height = *prevHeight;
  types::Hash prev = headers[0].PrevBlock;
  for (size_t i = 0; i < headers.size(); ++i) {
    const types::Header& h = headers[i];
    if (i > 0 && h.PrevBlock != prev) {
      s_->Misbehave(*this, 20, "non-continuous headers");
      return;
    }
    // A header whose hash the tree holds, or that an earlier message already
    // passed here, is those same 80 bytes: it is not checked again, so a
    // replay of known headers costs one sha256d each.
    const types::Hash hash = h.Hash();
    if (!h.IsAuxPow() && !s_->headerHeight(hash)) {
      if (auto st = consensus::CheckHeaderPow(h, nullptr, s_->p_); !st) {
        s_->Misbehave(*this, 100, "header with invalid pow: " + st.error().Message());
        return;
      }
    }
    ++height;
    s_->setHeaderHeight(hash, height);
    markKnown(hash);
    if (!s_->chain_->IsKnown(hash)) {
      bool full = false;
      {
        std::lock_guard g(mu_);
        if (blockQueue_.size() < kMaxQueue) {
          blockQueue_.push_back(hash);
        } else {
          bestHeight_ = std::max(bestHeight_, height);
          full = true;
        }
      }
      if (full) {
        requestBlocks();
        return;
      }
    }
    prev = hash;
  }
  {
    std::lock_guard g(mu_);
    bestHeight_ = std::max(bestHeight_, height);
  }
  if (headers.size() == MaxHeadersPerMsg) {
    // A full batch: ask for the next one at once, past the suppression.
    LocatorMsg m;
    m.Locator.push_back(prev);
    for (const auto& h : s_->chain_->Locator()) {
      if (m.Locator.size() >= MaxLocatorHashes) break;
      m.Locator.push_back(h);
    }
    {
      std::lock_guard g(mu_);
      lastLocator_ = prev;
      lastGHTime_ = s_->mono();
    }
    send(CmdGetHeaders, m.Encode());
  }
  requestBlocks();
}

// ---- Block requests ----

void Peer::requestBlocks() {
  std::vector<InvVect> req;
  {
    std::lock_guard g(mu_);
    const int64_t t = s_->now();
    while (inflight_.size() < kMaxInflight && !blockQueue_.empty()) {
      const types::Hash h = blockQueue_.front();
      blockQueue_.pop_front();
      if (inflight_.count(h) != 0) continue;  // never twice at once
      if (s_->chain_->IsKnown(h)) continue;
      if (!s_->claim(id_, h)) continue;
      inflight_[h] = t;
      req.push_back(InvVect{InvTypeBlock, h});
    }
  }
  if (!req.empty()) send(CmdGetData, EncodeInv(req));
}

bool Peer::admitRandomXKey(int cls, const types::Hash& key) {
  if (cls == chain::RandomXBestChain && s_->chain_->InitialDownload()) return true;
  const int64_t t = s_->now();
  enum { admit, muted, charge } verdict = admit;
  {
    std::lock_guard g(mu_);
    if (rxMutedUntil_ > t) {
      verdict = muted;
    } else {
      for (auto it = rxKeys_.begin(); it != rxKeys_.end();) {
        it = (t - it->second > kRandomXKeyWindow) ? rxKeys_.erase(it) : std::next(it);
      }
      rxKeys_.emplace(key, t);
      if (rxKeys_.size() > 1) {
        rxKeys_.erase(key);
        rxMutedUntil_ = t + kRandomXKeyWindow;
        verdict = charge;
      }
    }
  }
  if (verdict == muted) {
    s_->log_->Printf("p2p: peer %d: randomx block with unknown seed key ignored (muted)", id_);
    return false;
  }
  if (verdict == charge) {
    s_->Misbehave(*this, 50,
                  base::Sprintf("more than one unknown randomx seed key per hour (%s, %s)",
                                key.String(), chain::RandomXClass(cls).String()));
    return false;
  }
  return true;
}

void Peer::onBlock(const types::Block& block) {
  const types::Hash hash = block.Hash();
  markKnown(hash);
  {
    std::lock_guard g(mu_);
    inflight_.erase(hash);
  }
  s_->unclaim(hash);
  auto cls = s_->chain_->ClassifyRandomX(block);
  if (cls.Class == chain::RandomXBestChain || cls.Class == chain::RandomXSideBranch) {
    if (!admitRandomXKey(cls.Class, cls.Seed)) {
      requestBlocks();
      return;
    }
  }
  // The proof of work is checked here, on this peer's reader and without the
  // chain's lock; ProcessBlock finds a pass in the proof memo instead of
  // hashing under its lock, and reports a failure itself as always.
  if (!s_->chain_->IsKnown(hash)) (void)s_->chain_->PrecheckProof(block);
  // No caller waits on a peer's block: its writes reach the disk with a group.
  auto st = s_->chain_->ProcessBlock(block, chain::Durability::Grouped);
  if (!st) {
    const base::Error& e = st.error();
    if (e.Is(chain::ErrDuplicateBlock) || e.Is(chain::ErrRandomXDeferred)) {
      // nothing
    } else if (e.Is(chain::ErrOrphanBlock)) {
      // At most one forced request per 2 s: the suppression applies, so a
      // download of many out-of-order blocks does not send one per orphan.
      sendGetHeaders();
    } else {
      s_->log_->Printf("p2p: block %s from peer %d rejected: %v", hash.String(), id_, e);
      const int64_t score = chain::BanScore(e);
      if (score > 0) {
        s_->Misbehave(*this, static_cast<int>(std::min<int64_t>(score, 1'000'000)),
                      "invalid block: " + e.Message());
      }
    }
  }
  requestBlocks();
}

// ---- Inventory ----

void Peer::onInv(const std::vector<InvVect>& entries) {
  bool wantHeaders = false;
  std::vector<InvVect> txs;
  for (const auto& e : entries) {
    markKnown(e.Hash);
    if (e.Type == InvTypeTx) {
      if (s_->mp_ != nullptr && !s_->mp_->Has(e.Hash) && !s_->mp_->HaveOrphan(e.Hash)) {
        txs.push_back(e);
      }
    } else if (e.Type == InvTypeBlock) {
      if (!s_->chain_->IsKnown(e.Hash) || s_->chain_->IsOrphan(e.Hash)) wantHeaders = true;
    }
  }
  if (wantHeaders) {
    {
      std::lock_guard g(mu_);
      lastLocator_ = types::Hash{};
    }
    sendGetHeaders();
  }
  if (!txs.empty()) send(CmdGetData, EncodeInv(txs));
}

void Peer::onGetData(const std::vector<InvVect>& entries) {
  std::vector<InvVect> notFound;
  for (const auto& e : entries) {
    if (e.Type == InvTypeTx) {
      auto tx = s_->mp_ != nullptr ? s_->mp_->Get(e.Hash) : nullptr;
      if (!tx) {
        notFound.push_back(e);
        continue;
      }
      // Transactions wait for room as blocks do, so a peer that asks for a
      // whole "mempool" inventory is served rather than overflowing.
      if (!waitSendRoom()) return;
      markKnown(e.Hash);
      send(CmdTx, tx->Bytes());
    } else if (e.Type == InvTypeBlock) {
      if (!waitSendRoom()) return;
      auto bytes = s_->chain_->Store().GetBlockBytes(e.Hash);
      if (!bytes) {
        notFound.push_back(e);
        continue;
      }
      markKnown(e.Hash);
      send(CmdBlock, std::move(*bytes));
    } else {
      notFound.push_back(e);
    }
  }
  if (notFound.empty() || !waitSendRoom()) return;
  send(CmdNotFound, EncodeInv(notFound));
}

void Peer::onNotFound(const std::vector<InvVect>& entries) {
  bool any = false;
  for (const auto& e : entries) {
    if (e.Type != InvTypeBlock) continue;
    bool was;
    {
      std::lock_guard g(mu_);
      was = inflight_.erase(e.Hash) != 0;
    }
    if (was) {
      s_->unclaim(e.Hash);
      any = true;
    }
  }
  if (!any) return;
  for (const auto& p : s_->Peers()) {
    if (p.get() == this) continue;
    {
      std::lock_guard g(p->mu_);
      p->lastLocator_ = types::Hash{};
    }
    p->sendGetHeaders();
  }
  requestBlocks();
}

// Every answer to a request waits for send room first: a peer that asks and
// does not read stops being served (its reader pauses here) and is dropped
// at the send-room time-out, instead of filling the node's memory.
void Peer::onGetHeaders(const LocatorMsg& m) {
  if (!waitSendRoom()) return;
  const int64_t fork = s_->chain_->FindLocatorFork(m.Locator);
  auto headers =
      s_->chain_->MainHeaders(fork, static_cast<int>(MaxHeadersPerMsg), m.Stop);
  send(CmdHeaders, EncodeHeaders(headers));
}

void Peer::onGetBlocks(const LocatorMsg& m) {
  if (!waitSendRoom()) return;
  const int64_t fork = s_->chain_->FindLocatorFork(m.Locator);
  std::vector<InvVect> inv;
  for (const auto& h : s_->chain_->MainChainHashes(fork + 1, kMaxBlocksAnswer)) {
    inv.push_back(InvVect{InvTypeBlock, h});
    if (h == m.Stop) break;
  }
  if (!inv.empty()) send(CmdInv, EncodeInv(inv));
}

}  // namespace quarlex::p2p
