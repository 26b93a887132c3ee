#include "explorer/syncer.h"

#include <ctime>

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
  FetchedBlock* out;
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

}  // namespace

base::Result<FetchedBlock> FetchBlock(const Context& ctx, Caller& rpc, std::string_view hash) {
  FetchedBlock fb;
  BlockTarget t;
  t.out = &fb;
  if (auto s = rpc.Call(ctx, "getblock", Params(hash, 2), &t); !s) return base::Fail(s.error());
  if (t.txErr) return base::Fail(base::Errorf("getblock %s: tx: %w", hash, *t.txErr));
  if (fb.Block.Hash != hash) return base::Fail("getblock: hash mismatch");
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
  for (int i = 0; i < batch_; ++i) {
    int64_t h = ix_.Height();
    if (tip < h + 1) return false;
    std::string hash;
    if (auto s = CallInto(rpc_, ctx, "getblockhash", Params(h + 1), hash); !s)
      return base::Fail(s.error());
    auto fb = FetchBlock(ctx, rpc_, hash);
    if (!fb) return base::Fail(fb.error());
    if (auto t = ix_.Tip(); t && fb->Block.Prev != t->Hash) {
      // The node's chain changed between the calls: the next pass rewinds,
      // at once after a first miss, after the interval when it repeats
      // without progress.
      bool again = missPending_;
      missPending_ = true;
      return !again;
    }
    auto rec = ix_.Build(fb->Block, fb->Txs);
    if (!rec) return base::Fail(rec.error());
    if (auto s = ix_.Append(*rec); !s) return base::Fail(s.error());
    missPending_ = false;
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
