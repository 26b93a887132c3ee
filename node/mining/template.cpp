/*
 * Builds unsolved blocks on the current tip and finishes them in one of two ways. NewTemplate
 * takes tip, difficulty and reward together, picks transactions, and then fills coinbase, header
 * and merkle root in that order, as each needs the one before. A direct template's block goes to
 * SolveDirect, which changes its header in place; a merge-mined one goes to AttachAuxPow, which
 * returns a copy with the proof.
 */
#include "node/mining/template.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "consensus/compact.h"
#include "consensus/difficulty.h"
#include "consensus/reward.h"
#include "consensus/script.h"
#include "consensus/validation.h"
#include "core/types/algo.h"
#include "core/types/header.h"
#include "core/types/merkle.h"
#include "internal/base/format.h"
#include "pow/pow.h"

namespace quarlex::mining {

namespace {

constexpr std::string_view kCoinbaseTag = "/quarlexd/";

// The coinbase's data after the BIP34 height: a push of 8 secure random
// bytes, so that every template's block hash is new, then a push of the
// node's name.
base::Result<base::Bytes> coinbaseExtra() {
  // Eight random bytes make a 9-byte push and the ten-character tag an 11-byte one, 20 bytes in
  // all.
  std::array<uint8_t, 8> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return base::Fail("mining: secure random source failed");
  }
  base::Bytes extra = consensus::PushData(nonce);
  const auto* tag = reinterpret_cast<const uint8_t*>(kCoinbaseTag.data());
  const base::Bytes name = consensus::PushData(base::ByteView(tag, kCoinbaseTag.size()));
  extra.insert(extra.end(), name.begin(), name.end());
  return extra;
}

// Clamps before narrowing, as a plain cast would turn -1 into 4294967295.
uint32_t clampTime(int64_t t) {
  return static_cast<uint32_t>(std::clamp<int64_t>(t, 0, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

base::Result<Template> NewTemplate(const ChainView& chain, const TxSource* pool, int algo, bool aux,
                                   base::ByteView payScript) {
  if (!types::ValidAlgo(algo)) return base::Fail(ErrUnknownAlgo);
  if (!aux && !types::AlgoDirect(algo)) {
    return base::Fail(
        base::Errorf("%s can only be merged-mined (use createauxblock)", types::AlgoName(algo)));
  }
  Template t;
  t.Algo = algo;
  t.Aux = aux;
  t.Created = std::chrono::steady_clock::now();

  const consensus::Params& params = chain.Params();
  const consensus::BlockIndex* tip = nullptr;
  uint32_t bits = 0;
  // Bits and reward are computed from one tip under one lock, so a block arriving meanwhile cannot
  // mix two chain states. The tip pointer is used after the lock ends, so the index entry must
  // outlive this call.
  chain.Locked([&](const consensus::BlockIndex* applied) {
    tip = applied;
    bits = consensus::NextBits(applied, algo, params);
    t.Reward = consensus::BlockReward(applied, algo, params);
  });
  t.Height = tip->Height + 1;
  if (!params.AlgoEnabled(algo, t.Height)) {
    return base::Fail(base::Errorf("%s is not enabled on this network at height %d",
                                   types::AlgoName(algo), t.Height));
  }
  const int64_t mtp = tip->MedianTimePast();
  // The earliest time allowed is one second past the parent's median. With a median of 1000 and a
  // clock at 990 the header gets 1001.
  t.MinTime = mtp + 1;
  const int64_t now = chain.Now();

  // Stays empty without a pool, which gives a block with only its coinbase.
  std::vector<SelectedTx> chosen;
  if (pool != nullptr) {
    // Lock times are judged as the block rules judge them: against the
    // block's height and its parent's median time past.
    chosen = pool->SelectForBlock(aux ? AuxTxBudget : TxBudget, t.Height, mtp);
  }
  t.TxFees.reserve(chosen.size());
  for (const SelectedTx& s : chosen) {
    t.TxFees.push_back(s.Fee);
    t.Fees += s.Fee;
  }

  auto extra = coinbaseExtra();
  if (!extra) return base::Fail(extra.error());
  types::Block& b = t.Block;
  b.Txs.reserve(chosen.size() + 1);
  // Reward and Fees must be final by now, because the coinbase pays t.CoinbaseValue().
  b.Txs.push_back(consensus::CreateCoinbase(t.Height, t.CoinbaseValue(), payScript, *extra));
  // The coinbase has no entry in TxFees, so TxFees[i] belongs to Txs[i + 1] and TxIDs[i + 1].
  for (const SelectedTx& s : chosen) b.Txs.push_back(*s.Tx);

  types::Header& h = b.Header;
  // The whole version is assigned before SetAlgo, so that it cannot overwrite the algorithm set
  // there.
  h.Version = TemplateVersion | (aux ? types::AuxPowFlag : 0);
  h.SetAlgo(algo);
  h.PrevBlock = tip->Hash;
  h.Time = clampTime(std::max(now, t.MinTime));
  h.Bits = bits;
  h.Nonce = 0;
  t.TxIDs.reserve(b.Txs.size());
  for (const types::Tx& tx : b.Txs) t.TxIDs.push_back(tx.TxID());
  h.MerkleRoot = types::MerkleRoot(t.TxIDs);

  auto target = consensus::TargetFromBits(bits);
  if (!target) return base::Fail(target.error());
  t.Target = std::move(*target);
  return t;
}

// Works on the caller's block, which is changed even on failure. After five misses from nonce 0
// the nonce stands at 5, so another call carries on from there.
base::Status SolveDirect(types::Block& block, uint64_t tries, const Cancel& cancel) {
  auto target = consensus::TargetFromBits(block.Header.Bits);
  if (!target) return base::Fail(target.error());
  types::Header& h = block.Header;
  const int algo = h.Algo();
  CancelPoll stop(cancel);
  for (uint64_t i = 0; i < tries; ++i) {
    if (stop()) return base::Fail(ErrCancelled);
    auto hash = pow::Hash(algo, h.Bytes());
    if (!hash) return base::Fail(hash.error());
    if (pow::HashToBig(*hash) <= *target) return base::Ok();
    // When the nonce wraps to 0 all 2^32 values are used up for this time; one second more gives
    // new headers to hash.
    if (++h.Nonce == 0) ++h.Time;
  }
  return base::Fail(ErrNoSolution);
}

base::Result<types::Block> AttachAuxPow(const Template& t, types::AuxPow proof) {
  if (!t.Aux) return base::Fail("mining: template is not for merged mining");
  // Works on a copy, so the template can take another proof later.
  types::Block b = t.Block;
  b.AuxPow = std::move(proof);
  // Measured with the proof in place, since the proof counts towards the block size limit.
  const size_t size = consensus::blockSerializeSize(b);
  if (size > consensus::MaxBlockSize) {
    return base::Fail(base::Errorf("%w: %d bytes with a merged-mining proof of %d bytes (limit %d)",
                                   consensus::ErrBlockTooLarge, size, b.AuxPow->Bytes().size(),
                                   consensus::MaxBlockSize));
  }
  return b;
}

}  // namespace quarlex::mining
