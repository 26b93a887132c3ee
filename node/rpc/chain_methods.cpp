// Chain queries: getblockchaininfo, getblockcount, getbestblockhash,
// getblockhash, getblock, getblockheader, getdifficulty, getfinality.

#include "consensus/auxpow.h"
#include "consensus/reward.h"
#include "core/types/algo.h"
#include "core/types/block.h"
#include "internal/base/hex.h"
#include "node/rpc/forms.h"
#include "node/rpc/methods.h"
#include "node/rpc/params.h"

namespace quarlex::rpc {

namespace {

using consensus::BlockIndex;

json::Node hashNode(const types::Hash& h) { return json::Node::String(h.String()); }

// Reads everything from one tip pointer, so height, hash, difficulty, times and chainwork describe
// the same block.
base::Result<json::Node> getblockchaininfo(Server& s, const Params&) {
  const chain::Chain& c = *s.backend().Chain;
  const BlockIndex* tip = c.Tip();
  json::Node m = json::Node::Map();
  m.Set("chain", json::Node::String(s.backend().Params->Name));
  m.Set("blocks", json::Node::Int(tip->Height));
  // The larger of the two heights, so "headers" is never below "blocks": a tip at 100 with the
  // best header at 120 gives 120, and with no best header it stays 100.
  int64_t headers = tip->Height;
  if (const BlockIndex* best = c.BestHeader(); best != nullptr && best->Height > headers) headers = best->Height;
  m.Set("headers", json::Node::Int(headers));
  m.Set("bestblockhash", hashNode(tip->Hash));
  m.Set("difficulty", json::Node::Double(Difficulty(tip->Header.Bits)));
  m.Set("difficulties", difficulties(c));
  m.Set("time", json::Node::Int(tip->Header.Time));
  m.Set("mediantime", json::Node::Int(tip->MedianTimePast()));
  m.Set("verificationprogress", json::Node::Int(1));
  m.Set("initialblockdownload", json::Node::Bool(isIBD(s)));
  m.Set("chainwork", json::Node::String(chainworkHex(tip->Weight)));
  m.Set("pruned", json::Node::Bool(c.Pruning()));
  m.Set("size_on_disk", json::Node::Int(c.DiskUsage()));
  m.Set("txindex", json::Node::Bool(c.TxIndexEnabled()));
  m.Set("warnings", json::Node::String(""));
  // The key exists only on a pruning node. One is added to the chain's prune height, so 500 there
  // is reported as 501.
  if (c.Pruning()) m.Set("pruneheight", json::Node::Int(c.PruneHeight() + 1));
  m.Set("lastfinal", lastFinalJSON(c));
  return m;
}

base::Result<json::Node> getblockcount(Server& s, const Params&) {
  return json::Node::Int(s.backend().Chain->Height());
}

base::Result<json::Node> getbestblockhash(Server& s, const Params&) {
  return hashNode(s.backend().Chain->Tip()->Hash);
}

base::Result<json::Node> getblockhash(Server& s, const Params& p) {
  if (auto st = argCount(p, 1, 1, "getblockhash height"); !st) return base::Fail(st.error());
  auto h = pInt(p, 0);
  if (!h) return base::Fail(h.error());
  const BlockIndex* idx = s.backend().Chain->AtHeight(*h);
  if (idx == nullptr) return base::Fail(newErr(-8, "Block height out of range"));
  return hashNode(idx->Hash);
}

// Verbosity 0 gives the serialized header as hex, anything else the JSON object. The block is
// looked up first, so a bad hash is reported before a bad verbosity.
base::Result<json::Node> getblockheader(Server& s, const Params& p) {
  if (auto st = argCount(p, 1, 2, "getblockheader hash [verbose=true]"); !st) return base::Fail(st.error());
  auto idx = blockIndex(s, p, 0);
  if (!idx) return base::Fail(idx.error());
  auto verbose = pVerbosity(p, 1, 1);
  if (!verbose) return base::Fail(verbose.error());
  if (*verbose == 0) {
    auto b = (*idx)->Header.Bytes();
    return json::Node::String(base::HexEncode(b));
  }
  return headerJSON(*s.backend().Chain, *idx);
}

// The auxpowdata object of a merge-mined block.
json::Node auxpowJSON(const types::AuxPow& a, int algo) {
  // The parent's hashes and height are not stored fields of the proof; they are derived from it,
  // according to the block's algorithm.
  consensus::ParentData pd = consensus::ParentInfo(&a, algo);
  json::Node m = json::Node::Map();
  m.Set("parentchaintag", json::Node::String(tagString(a.ParentChainTag)));
  m.Set("parenthash", hashNode(pd.Hash));
  m.Set("parentprevhash", hashNode(pd.PrevHash));
  m.Set("parentheight", json::Node::Int(pd.Height));
  m.Set("parentheader", json::Node::String(base::HexEncode(a.ParentHeader)));
  m.Set("parentcoinbase", json::Node::String(base::HexEncode(a.ParentCoinbase)));
  m.Set("chainindex", json::Node::Uint(a.ChainIndex));
  // The two branches are reported by length only, whereas the parent header and coinbase above are
  // given in full.
  m.Set("chainbranchlen", json::Node::Int(static_cast<int64_t>(a.ChainBranch.size())));
  m.Set("coinbasebranchlen", json::Node::Int(static_cast<int64_t>(a.CoinbaseBranch.size())));
  return m;
}

// Verbosity 0 returns the stored bytes as hex, 1 lists transaction ids, 2 gives full transactions,
// and 3 adds spent outputs and fees. Everything above 0 starts from the same object getblockheader
// returns.
base::Result<json::Node> getblock(Server& s, const Params& p) {
  if (auto st = argCount(p, 1, 2, "getblock hash [verbosity=1]"); !st) return base::Fail(st.error());
  auto found = blockIndex(s, p, 0);
  if (!found) return base::Fail(found.error());
  const BlockIndex* idx = *found;
  auto verbosity = pVerbosity(p, 1, 1);
  if (!verbosity) return base::Fail(verbosity.error());
  const chain::Chain& c = *s.backend().Chain;
  auto bytes = c.Store().GetBlockBytes(idx->Hash);
  // A block can be in the index while its bytes cannot be read, so this error is separate from the
  // unknown hash refused above.
  if (!bytes) return base::Fail(newErr(-20, "Block not available: %s", bytes.error().Message()));
  if (*verbosity == 0) return json::Node::String(base::HexEncode(*bytes));
  base::Reader r(*bytes);
  auto block = types::DeserializeBlock(r);
  if (!block) return base::Fail(newErr(-20, "corrupt block: %s", block.error().Message()));

  json::Node m = headerJSON(c, idx);
  m.Set("size", json::Node::Int(static_cast<int64_t>(bytes->size())));
  m.Set("nTx", json::Node::Int(static_cast<int64_t>(block->Txs.size())));
  // The reward is computed from the parent, so a block without one, the genesis block, gets
  // neither key.
  if (idx->Parent != nullptr) {
    const int64_t subsidy = consensus::BlockReward(idx->Parent, idx->Algo, c.Params());
    m.Set("subsidy", Amount(subsidy));
    const int64_t base = consensus::BaseSubsidyAt(idx->Height, c.Params());
    // Guards the division. A subsidy of 75 over a base of 50 gives a multiplier of 1.5.
    if (base > 0) {
      m.Set("rewardmultiplier", json::Node::Double(static_cast<double>(subsidy) / static_cast<double>(base)));
    }
  }
  // Transaction objects take about seven times their serialized size.
  json::Writer w(*verbosity >= 2 ? bytes->size() * 7 + 64 : block->Txs.size() * 67 + 64);
  w.StartArray();
  if (*verbosity < 2) {
    // An id takes 64 hex digits, two quotes and a comma, which is the 67 bytes per transaction
    // reserved above.
    for (const auto& tx : block->Txs) writeHash(w, tx.TxID());
  } else {
    // With verbosity 3 the undo record supplies each input's prevout; a
    // missing or unreadable record only leaves those keys out.
    std::optional<store::Undo> undo;
    if (*verbosity >= 3 && idx->Height >= 1) {
      if (auto u = c.Store().GetUndo(idx->Hash)) {
        if (auto d = store::DecodeUndo(*u)) undo = std::move(*d);
      }
    }
    // Position in the undo record's flat list of spent outputs. It runs on across transactions: if
    // the first spender has two inputs, they take entries 0 and 1, and the next transaction starts
    // at 2. The loop must therefore visit transactions and inputs in block order.
    size_t next = 0;
    std::vector<const store::UtxoEntry*> prevs;
    TxExtras plain;
    // The block itself counts as one: with the tip at 10, a block at height 8 has 3. Off the main
    // chain it is 0.
    plain.confirmations = c.InMainChain(idx->Hash) ? c.Height() - idx->Height + 1 : 0;
    for (size_t t = 0; t < block->Txs.size(); ++t) {
      const types::Tx& tx = block->Txs[t];
      // A coinbase spends no earlier output, so it must not advance the position in the undo list.
      if (!undo || t == 0 || tx.IsCoinbase()) {
        writeTx(w, tx, idx, c, &plain);
        continue;
      }
      // Reset for each transaction, so an input without an undo entry stays null instead of
      // keeping a pointer from the previous one. The pointers refer into the undo record, which
      // outlives the loop.
      prevs.assign(tx.Inputs.size(), nullptr);
      int64_t in = 0;
      bool all = true;
      for (size_t i = 0; i < tx.Inputs.size(); ++i) {
        if (next < undo->Spent.size()) {
          prevs[i] = &undo->Spent[next++].Entry;
          in += prevs[i]->Value;
        } else {
          all = false;
        }
      }
      TxExtras ex;
      ex.confirmations = plain.confirmations;
      ex.prevouts = prevs;
      // The fee is left out unless every input was found, because a partial input sum would give a
      // wrong number. Inputs of 100 and outputs of 90 give 10.
      if (all) {
        int64_t out = 0;
        for (const auto& o : tx.Outputs) out += o.Value;
        ex.fee = in - out;
      }
      writeTx(w, tx, idx, c, &ex);
    }
  }
  w.EndArray();
  // The finished array text goes in as it is, without building a node for each transaction.
  m.Set("tx", json::Node::Raw(w.Take()));
  if (block->AuxPow && block->Header.IsAuxPow()) m.Set("auxpowdata", auxpowJSON(*block->AuxPow, idx->Algo));
  return m;
}

// Without an algorithm, marked by -1, the answer comes from the tip's own bits, whichever
// algorithm mined it. With one, it is the difficulty the next block of that algorithm has to meet.
base::Result<json::Node> getdifficulty(Server& s, const Params& p) {
  if (auto st = argCount(p, 0, 1, "getdifficulty [algo]"); !st) return base::Fail(st.error());
  auto algo = parseAlgo(p, 0, -1);
  if (!algo) return base::Fail(algo.error());
  const chain::Chain& c = *s.backend().Chain;
  if (*algo < 0) return json::Node::Double(Difficulty(c.Tip()->Header.Bits));
  return json::Node::Double(Difficulty(c.NextBits(*algo)));
}

// The depth rules and the last final block are always returned; a hash adds that block's own
// state.
base::Result<json::Node> getfinality(Server& s, const Params& p) {
  if (auto st = argCount(p, 0, 1, "getfinality [hash]"); !st) return base::Fail(st.error());
  const chain::Chain& c = *s.backend().Chain;
  const consensus::Params& params = c.Params();
  json::Node m = json::Node::Map();
  // Read once, so "tipheight" and "depth" agree even if a block arrives meanwhile.
  const int64_t tip = c.Height();
  m.Set("finalitydepth", json::Node::Int(params.FinalityDepth));
  m.Set("finalityperfamily", json::Node::Int(params.FinalityPerFamily));
  m.Set("finalityfamilies", json::Node::Int(params.FinalityFamilies));
  m.Set("tipheight", json::Node::Int(tip));
  m.Set("lastfinal", lastFinalJSON(c));
  if (!p.empty()) {
    auto h = hashParam(p, 0);
    if (!h) return base::Fail(h.error());
    auto [final, idx] = c.IsFinal(*h);
    // A null index means the hash is unknown, which is an error and not merely "not final".
    if (idx == nullptr) return base::Fail(newErr(-5, "Block not found"));
    const bool onMain = c.InMainChain(*h);
    m.Set("hash", hashNode(idx->Hash));
    m.Set("height", json::Node::Int(idx->Height));
    m.Set("final", json::Node::Bool(final));
    m.Set("inmainchain", json::Node::Bool(onMain));
    // Counts the blocks above this one, so it is 0 at the tip and one less than the confirmations
    // getblock shows. A side-branch block gets no depth.
    if (onMain) m.Set("depth", json::Node::Int(tip - idx->Height));
  }
  return m;
}

}  // namespace

// The usage text given here is separate from the one each handler passes to argCount, so a change
// of parameters touches both places.
void registerChainMethods(MethodTable& t) {
  t.Add("getblockchaininfo", "getblockchaininfo", getblockchaininfo);
  t.Add("getblockcount", "getblockcount", getblockcount);
  t.Add("getbestblockhash", "getbestblockhash", getbestblockhash);
  t.Add("getblockhash", "getblockhash height", getblockhash);
  t.Add("getblock", "getblock blockhash [verbosity=1]", getblock);
  t.Add("getblockheader", "getblockheader hash [verbose=true]", getblockheader);
  t.Add("getdifficulty", "getdifficulty [algo]", getdifficulty);
  t.Add("getfinality", "getfinality [hash]", getfinality);
}

}  // namespace quarlex::rpc
