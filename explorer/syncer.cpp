#include "explorer/syncer.h"

#include <algorithm>
#include <ctime>

#include "internal/http/client.h"

#include "internal/base/format.h"

namespace quarlex::explorer {

namespace {

constexpr int kMaxRollbacks = 2000;

std::string rfc3339UTC(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The block and its transactions from one parse of the answer.
struct BlockTarget final : Target {
  FetchedBlock* out = nullptr;
  std::optional<base::Error> txErr;
  base::Status Decode(const json::Value& v) override {
    if (auto s = decodeValue(v, out->Block); !s) return s;
    out->Block.Tx.clear();
    if (v.IsObject())
      if (const json::Value* tx = v.Find("tx"); tx != nullptr && !tx->IsNull())
        if (auto s = decodeValue(*tx, out->Txs); !s) txErr = s.error();
    return base::Ok();
  }
};

// The checks of FetchBlock on one decoded answer.
base::Status checkFetched(const BlockTarget& t, std::string_view hash) {
  if (t.txErr) return base::Fail(base::Errorf("getblock %s: tx: %w", hash, *t.txErr));
  if (t.out->Block.Hash != hash) return base::Fail("getblock: hash mismatch");
  return base::Ok();
}

// Blocks asked for in one round trip: at most this many, and about this many
// bytes of the node's answers (a block's JSON is a few times its size).
constexpr int kMaxWindow = 100;
constexpr int64_t kWindowBytes = 8 << 20;
constexpr int64_t kJSONPerByte = 4;

}  // namespace

base::Result<FetchedBlock> FetchBlock(const Context& ctx, Caller& rpc, std::string_view hash) {
  FetchedBlock fb;
  BlockTarget t;
  t.out = &fb;
  if (auto s = rpc.Call(ctx, "getblock", Params(hash, 2), &t); !s) return base::Fail(s.error());
  if (auto s = checkFetched(t, hash); !s) return base::Fail(s.error());
  return fb;
}

Syncer::Syncer(Caller& rpc, Index& index, LogFn log, std::chrono::milliseconds interval, int batch)
    : rpc_(rpc),
      ix_(index),
      log_(std::move(log)),
      interval_(interval.count() > 0 ? interval : std::chrono::milliseconds(2000)),
      batch_(batch > 0 ? batch : 200) {}

void Syncer::Run(const Context& ctx) {
  while (!ctx.Done()) {
    auto r = Step(ctx);
    {
      std::lock_guard lock(mu_);
      if (!r) {
        const std::string& text = r.error().Message();
        if (text != lastErr_) log("sync: " + text);
        lastErr_ = text;
      } else {
        lastErr_.clear();
        lastSync_ = std::chrono::system_clock::now();
      }
    }
    (void)ix_.Sync();
    if (ctx.Done()) return;
    if (!(r && *r) && ctx.Wait(interval_)) return;
  }
}

base::Result<bool> Syncer::Step(const Context& ctx) {
  int64_t tip = 0;
  if (auto s = CallInto(rpc_, ctx, "getblockcount", "", tip); !s) return base::Fail(s.error());
  {
    std::lock_guard lock(mu_);
    nodeTip_ = tip;
  }
  if (auto g = ix_.Meta(0)) {
    std::string nodeGenesis;
    if (auto s = CallInto(rpc_, ctx, "getblockhash", Params(0), nodeGenesis); !s)
      return base::Fail(s.error());
    if (nodeGenesis != g->Hash) {
      log(base::Sprintf("sync: node genesis %s differs from index genesis %s: resetting index",
                        nodeGenesis, g->Hash));
      if (auto s = ix_.Wipe(); !s) return base::Fail(s.error());
    }
  }
  if (auto s = rewind(ctx, tip); !s) return base::Fail(s.error());
  // The missing blocks come in windows of heights: one batch of
  // getblockhash and one of getblock per window.
  int appended = 0;
  while (appended < batch_) {
    int64_t h = ix_.Height();
    if (tip < h + 1) return false;
    int n = static_cast<int>(std::min<int64_t>({window_, batch_ - appended, tip - h}));
    std::vector<std::string> params;
    for (int i = 0; i < n; ++i) params.push_back(Params(h + 1 + i));
    std::vector<std::string> hashes(static_cast<size_t>(n));
    std::vector<Into<std::string>> hashInto;
    hashInto.reserve(static_cast<size_t>(n));
    std::vector<Target*> targets;
    for (auto& x : hashes) targets.push_back(&hashInto.emplace_back(x));
    auto hs = rpc_.Batch(ctx, "getblockhash", params, targets);
    // Up to the first failed call; a failure of the first ends the pass.
    size_t got = 0;
    while (got < hs.size() && hs[got]) ++got;
    if (got == 0) return base::Fail(hs.empty() ? base::Error::New("getblockhash: no answer") : hs[0].error());
    hashes.resize(got);
    params.clear();
    for (const auto& x : hashes) params.push_back(Params(x, 2));
    std::vector<FetchedBlock> blocks(got);
    std::vector<BlockTarget> blockInto(got);
    targets.clear();
    for (size_t i = 0; i < got; ++i) {
      blockInto[i].out = &blocks[i];
      targets.push_back(&blockInto[i]);
    }
    auto bs = rpc_.Batch(ctx, "getblock", params, targets);
    int64_t largest = 0;
    for (size_t i = 0; i < got; ++i) {
      base::Status s = bs[i];
      if (s) s = checkFetched(blockInto[i], hashes[i]);
      if (!s) {
        // An answer too large for one round trip: ask for fewer blocks at
        // once (down to one, whose failure is final).
        if (i == 0 && got > 1 && s.error().Is(http::ErrBodyTooLarge)) {
          window_ = windowCap_ = std::max(1, static_cast<int>(got / 2));
          goodWindows_ = 0;
          break;
        }
        if (i == 0) return base::Fail(s.error());
        break;  // the blocks before it are in; the next window starts here
      }
      const FetchedBlock& fb = blocks[i];
      if (auto t = ix_.Tip(); t && fb.Block.Prev != t->Hash) {
        // The node's chain changed between the calls: the next pass rewinds,
        // at once after a first miss, after the interval when it repeats
        // without progress.
        bool again = missPending_;
        missPending_ = true;
        return !again;
      }
      auto rec = ix_.Build(fb.Block, fb.Txs);
      if (!rec) return base::Fail(rec.error());
      if (auto st = ix_.Append(*rec); !st) return base::Fail(st.error());
      missPending_ = false;
      ++appended;
      largest = std::max(largest, fb.Block.Size);
    }
    if (largest > 0) {
      // A cap learnt from an answer that was too large is lifted again only
      // after many windows that fitted.
      if (windowCap_ < kMaxWindow && ++goodWindows_ >= 100) {
        windowCap_ = std::min(kMaxWindow, windowCap_ * 2);
        goodWindows_ = 0;
      }
      window_ = static_cast<int>(
          std::clamp<int64_t>(kWindowBytes / (largest * kJSONPerByte), 1, windowCap_));
    }
  }
  return ix_.Height() < tip;
}

base::Status Syncer::rewind(const Context& ctx, int64_t nodeTip) {
  int done = 0;
  int64_t start = ix_.Height();
  while (auto t = ix_.Tip()) {
    if (nodeTip >= t->Height) {
      std::string hash;
      auto s = CallInto(rpc_, ctx, "getblockhash", Params(t->Height), hash);
      if (s && hash == t->Hash) break;
      if (!s && !IsNotFound(s.error())) return s;
    }
    if (done == kMaxRollbacks) {
      log(base::Sprintf("sync: divergence deeper than %d blocks: resetting index", kMaxRollbacks));
      return ix_.Wipe();
    }
    auto [h, s] = ix_.Rollback();
    if (!s) return base::Fail(base::Errorf("rollback: %w", s.error()));
    ++done;
  }
  if (done > 0) {
    {
      std::lock_guard lock(mu_);
      reorgs_++;
      lastReorg_ = base::Sprintf("%s: rolled back %d block(s) from height %d",
                                 rfc3339UTC(std::chrono::system_clock::now()), done, start);
    }
    log(base::Sprintf("sync: reorg, rolled back %d block(s) from height %d", done, start));
  }
  return base::Ok();
}

SyncStatus Syncer::Status() const {
  std::lock_guard lock(mu_);
  SyncStatus st;
  st.NodeHeight = nodeTip_;
  st.IndexHeight = ix_.Height();
  st.Synced = st.IndexHeight == nodeTip_ && lastErr_.empty();
  st.LastSync = lastSync_;
  st.LastError = lastErr_;
  st.Reorgs = reorgs_;
  st.LastReorg = lastReorg_;
  return st;
}

}  // namespace quarlex::explorer
