// Making the applied main chain and the unspent-output set follow the header
// tree: connecting blocks with every spending check, disconnecting the tip
// with its undo record, and invalidating blocks whose transactions fail.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "consensus/p2pkh.h"
#include "consensus/registry.h"
#include "consensus/reward.h"
#include "consensus/validation.h"
#include "core/types/salted_hash.h"
#include "internal/base/format.h"
#include "node/chain/chain.h"
#include "node/chain/input_checks.h"

namespace quarlex::chain {

Chain::applyResult Chain::applyToTree() {
  applyResult first = applyOnce();
  // While opening, an unreadable block is dealt with by the opening itself.
  if (loading_) return first;
  // Each round sets another block aside, so the rounds end; a block the
  // tree refuses to set aside (final) ends them too.
  for (applyResult r = first; !r.ok() && r.bad == nullptr && r.failed != nullptr;) {
    Log->Printf("chain: block %s set aside until it can be applied: %v", r.failed->Hash, *r.err);
    if (consensus::ChainChange ch = cc_->MarkFailed(r.failed); !ch.ok()) break;
    r = applyOnce();
    if (!r.ok() && r.bad != nullptr) {
      Log->Printf("chain: block %s failed validation: %v", r.bad->Hash, *r.err);
      if (auto s = invalidate(r.bad); !s) Log->Printf("chain: invalidate: %v", s.error());
      break;
    }
  }
  return first;
}

Chain::applyResult Chain::applyOnce() {
  // The lists run from the fork point of the tree's tip and the applied tip,
  // not from the tree's last move: after a failed step the applied chain may
  // lag behind the tree, and this closes the whole gap.
  const BlockIndex* tip = cc_->Tip();
  std::vector<const BlockIndex*> connect;
  const BlockIndex* fork = tip;
  while (fork != nullptr && !onMain(fork)) {
    connect.push_back(fork);
    fork = fork->Parent;
  }
  if (fork == nullptr) {
    return {nullptr, nullptr,
            base::Error::New("chain: applied chain does not share genesis with consensus")};
  }
  std::reverse(connect.begin(), connect.end());
  std::vector<const BlockIndex*> disconnect;
  for (size_t h = main_.size() - 1; h > static_cast<size_t>(fork->Height); --h) {
    disconnect.push_back(main_[h]);
  }
  return apply(disconnect, connect);
}

Chain::applyResult Chain::apply(const std::vector<const BlockIndex*>& disconnect,
                                const std::vector<const BlockIndex*>& connect) {
  for (const BlockIndex* d : disconnect) {
    if (d != main_.back()) continue;
    if (auto s = disconnectTip(); !s) {
      return {nullptr, nullptr, base::Errorf("disconnect %s: %w", d->Hash, s.error())};
    }
  }
  for (const BlockIndex* c : connect) {
    const BlockIndex* t = main_.back();
    if (c->Parent == t) {
      // A block that cannot be read is a fault of this node, not of the block.
      auto bytes = st_->GetBlockBytes(c->Hash);
      if (!bytes) {
        if (loading_) unreadable_ = unreadableBlock{c->Hash, c->Height, bytes.error(), false};
        return {nullptr, c, base::Errorf("read block: %w", bytes.error())};
      }
      base::Reader r(*bytes);
      auto block = types::DeserializeBlock(r);
      if (!block) {
        if (loading_) unreadable_ = unreadableBlock{c->Hash, c->Height, block.error(), false};
        return {nullptr, c, base::Errorf("read block: %w", block.error())};
      }
      if (auto f = connectBlock(*block, *bytes, c)) {
        if (f->local) return {nullptr, c, f->err};
        return {c, nullptr, f->err};
      }
      pending_.push_back(event{true, std::move(*block), c});
    } else if (c == t || onMain(c)) {
      continue;
    } else {
      return {nullptr, nullptr, base::Errorf("block %s does not extend the applied tip", c->Hash)};
    }
  }
  // Finality is judged on applied blocks only.
  if (auto s = cc_->SetAppliedTip(main_.back()); !s) {
    Log->Printf("chain: finality: %v", s.error());
  }
  return {};
}

std::optional<Chain::fault> Chain::connectBlock(const types::Block& block, base::ByteView bytes,
                                                const BlockIndex* idx) {
  const int64_t h = idx->Height;
  if (!checks_) checks_ = std::make_unique<inputCheckPool>(checkThreads_);

  // First, on every thread: each transaction's id, the set's entry for each
  // input and the signature check of the input against it. Nothing changes
  // the set until the block is applied, so these are the entries and the
  // outcomes the walk below would find itself; an input the walk takes from
  // an output made earlier in the block is checked after the walk instead.
  std::vector<types::Hash> txids(block.Txs.size());
  std::vector<size_t> firstInput(block.Txs.size() + 1, 0);
  for (size_t i = 1; i < block.Txs.size(); ++i) {
    firstInput[i + 1] = firstInput[i] + block.Txs[i].Inputs.size();
  }
  const size_t inputs = firstInput[block.Txs.size()];
  std::vector<std::optional<store::UtxoEntry>> stored(inputs);
  std::vector<base::Status> verdicts(inputs);
  checks_->ForEach(block.Txs.size() > 1 ? block.Txs.size() - 1 : 0, [&](size_t k) {
    const types::Tx& tx = block.Txs[k + 1];
    txids[k + 1] = tx.TxID();
    for (size_t j = 0; j < tx.Inputs.size(); ++j) {
      const size_t g = firstInput[k + 1] + j;
      stored[g] = utxo_.Get(tx.Inputs[j].Prev);
      if (stored[g]) {
        verdicts[g] = consensus::VerifyP2PKH(tx, static_cast<int64_t>(j), stored[g]->Script);
      }
    }
  });

  // The walk: the rules in block order, stopping at the first failure. A
  // check still to run belongs to an input before that failure (or, for the
  // value and output-sum rules, to the same input, whose script is checked
  // first), so a failing one wins over the walk's own failure.
  struct pending {
    const types::Tx* tx;
    size_t txIndex;
    int64_t input;
    base::ByteView script;
  };
  std::vector<pending> later;
  // Outputs made earlier in the block, by reference into the block (they
  // are at this block's height and not coinbase outputs).
  std::unordered_map<types::OutPoint, const types::TxOut*, types::SaltedHash> created;
  size_t outputs = 0;
  for (size_t i = 1; i < block.Txs.size(); ++i) outputs += block.Txs[i].Outputs.size();
  created.reserve(outputs);
  std::unordered_set<types::OutPoint, types::SaltedHash> spent;
  spent.reserve(inputs);
  int64_t fees = 0;
  std::optional<fault> walkFault;
  for (size_t i = 1; i < block.Txs.size() && !walkFault; ++i) {
    const types::Tx& tx = block.Txs[i];
    const types::Hash& txid = txids[i];
    int64_t in = 0;
    for (size_t j = 0; j < tx.Inputs.size(); ++j) {
      const size_t g = firstInput[i] + j;
      const types::OutPoint& prev = tx.Inputs[j].Prev;
      if (spent.contains(prev)) {
        walkFault = fault{base::Errorf("tx %s double-spends %s:%d inside the block", txid,
                                       prev.TxID, prev.Index)};
        break;
      }
      // The spent output: value, height and coinbase flag.
      int64_t value = 0, height = h;
      bool coinbase = false;
      const auto made = created.find(prev);
      if (made != created.end()) {
        value = made->second->Value;
      } else if (stored[g]) {
        value = stored[g]->Value;
        height = stored[g]->Height;
        coinbase = stored[g]->Coinbase;
      } else {
        walkFault = fault{base::Errorf("tx %s spends missing or spent output %s:%d", txid,
                                       prev.TxID, prev.Index)};
        break;
      }
      if (coinbase && h - height < p_.CoinbaseMaturity) {
        walkFault = fault{base::Errorf("tx %s spends an immature coinbase (%d confirmations)",
                                       txid, h - height)};
        break;
      }
      if (made != created.end()) {
        later.push_back(pending{&tx, i, static_cast<int64_t>(j), made->second->ScriptPubKey});
      } else if (!verdicts[g]) {
        walkFault = fault{base::Errorf("tx %s input %d: %w", txid, j, verdicts[g].error())};
        break;
      }
      // Stored values are never negative or above the limit, so the sum of
      // two cannot overflow before the check.
      in += value;
      if (value < 0 || in > consensus::MoneyLimit) {
        walkFault = fault{base::Errorf("tx %s input value out of range", txid)};
        break;
      }
      spent.insert(prev);
    }
    if (walkFault) break;
    int64_t outSum = 0;
    for (const types::TxOut& o : tx.Outputs) outSum += o.Value;  // sanity bounds every value
    if (outSum > in) {
      walkFault = fault{base::Errorf("tx %s spends more than its inputs", txid)};
      break;
    }
    for (uint32_t k = 0; k < tx.Outputs.size(); ++k) {
      created.emplace(types::OutPoint{txid, k}, &tx.Outputs[k]);
    }
    fees += in - outSum;
  }
  if (!later.empty()) {
    std::vector<base::Status> laterVerdicts(later.size());
    checks_->ForEach(later.size(), [&](size_t k) {
      laterVerdicts[k] = consensus::VerifyP2PKH(*later[k].tx, later[k].input, later[k].script);
    });
    for (size_t k = 0; k < later.size(); ++k) {
      if (!laterVerdicts[k]) {
        return fault{base::Errorf("tx %s input %d: %w", txids[later[k].txIndex], later[k].input,
                                  laterVerdicts[k].error())};
      }
    }
  }
  if (walkFault) return walkFault;

  const int64_t reward = consensus::BlockReward(idx->Parent, idx->Algo, p_);
  if (auto s = consensus::CheckCoinbaseValue(block, reward, fees); !s) {
    return fault{base::Errorf("%w (reward %d, fees %d)", s.error(), reward, fees)};
  }

  auto undo = utxo_.ApplyBlock(block, h);
  if (!undo) return fault{undo.error()};
  if (auto s = st_->PutUndo(idx->Hash, undo->Bytes()); !s) {
    if (auto u = utxo_.UndoBlock(block, *undo); !u) {
      base::Panic(
          base::Sprintf("chain: unspent-output set lost block %s: %v", idx->Hash, u.error()));
    }
    return fault{base::Errorf("store undo: %w", s.error()), true};
  }

  main_.push_back(idx);
  ++sinceSnap_;

  // The index follows from its own tip: after a failed write it takes the
  // blocks it missed together with this one.
  if (txidx_ && !loading_) {
    if (auto s = catchUpTxIndex(txTip(), &block, bytes); !s) {
      Log->Printf("chain: txindex write failed: %v", s.error());
    }
  }
  if (block.Header.IsAuxPow() && block.AuxPow) {
    for (const consensus::Alert& a :
         registry_.Record(consensus::NewRegistryEntry(block, &*block.AuxPow, h))) {
      Log->Print(consensus::AlertLogLine(a));
    }
  }
  return std::nullopt;
}

base::Status Chain::disconnectTip() {
  const BlockIndex* tip = main_.back();
  if (tip->Height == 0) return base::Fail("cannot disconnect genesis");
  auto block = st_->GetBlock(tip->Hash);
  if (!block) return base::Fail(block.error());
  auto raw = st_->GetUndo(tip->Hash);
  if (!raw) return base::Fail(raw.error());
  auto undo = store::DecodeUndo(*raw);
  if (!undo) return base::Fail(undo.error());
  // Recorded first: the block record says which blocks are applied, and the
  // opening prefers the applied tip among blocks of equal work.
  if (auto s = st_->SetApplied(tip->Hash, false); !s) return s;
  if (auto s = utxo_.UndoBlock(*block, *undo); !s) {
    (void)st_->SetApplied(tip->Hash, true);
    return s;
  }
  main_.pop_back();
  ++sinceSnap_;
  pending_.push_back(event{false, std::move(*block), tip});
  return base::Ok();
}

base::Status Chain::invalidate(const BlockIndex* x) {
  while (true) {
    (void)st_->MarkInvalid(x->Hash, x->Header, x->Height);
    consensus::ChainChange change = cc_->Invalidate(x);
    if (!change.ok() && !change.Err.error().Is(consensus::ErrReorgFinal)) {
      return base::Fail(change.Err.error());
    }
    applyResult r = applyToTree();
    if (r.ok()) return base::Ok();
    // The same block named again means the tree would not let it go: stop
    // rather than loop.
    if (r.bad == nullptr || r.bad == x) return base::Fail(*r.err);
    Log->Printf("chain: block %s invalid: %v", r.bad->Hash, *r.err);
    x = r.bad;
  }
}

}  // namespace quarlex::chain
