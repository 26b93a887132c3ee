/*
 * Judges blocks and transactions in two stages. The sanity checks need only the block and the
 * network parameters; the contextual ones also need the parent node and the current time, and run
 * the header rules before looking at the body. Each check returns its first failure, so the order
 * of the tests decides which error a caller sees. The coinbase value is checked separately, since
 * the caller has to supply reward and fees.
 */
#include "consensus/validation.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "consensus/aux_contextual.h"
#include "consensus/difficulty.h"
#include "consensus/script.h"
#include "core/types/merkle.h"
#include "core/types/varint.h"
#include "internal/base/format.h"

namespace quarlex::consensus {

namespace {

// Duplicates are found by sorting rather than hashing: the inputs are chosen
// by whoever sent the transaction and must not be able to force collisions.
template <class T>
bool hasDuplicate(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return std::adjacent_find(v.begin(), v.end()) != v.end();
}

// The position of the first value that equals an earlier one; the size when
// all differ.
size_t firstRepeat(const std::vector<types::Hash>& v) {
  std::vector<std::pair<types::Hash, size_t>> sorted;
  sorted.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) sorted.emplace_back(v[i], i);
  // Pairs sort by hash and then by position. For A, B, B, A the order is (A,0), (A,3), (B,1),
  // (B,2); the repeats are at 3 and 2, and the smaller, 2, is returned.
  std::sort(sorted.begin(), sorted.end());
  size_t first = v.size();
  for (size_t i = 1; i < sorted.size(); ++i) {
    // Within a run of equal values the positions ascend: the second is the repeat.
    if (sorted[i].first == sorted[i - 1].first &&
        (i < 2 || sorted[i - 2].first != sorted[i].first)) {
      first = std::min(first, sorted[i].second);
    }
  }
  return first;
}

// Adds up the length without serialising. The sum has to stay in step with the proof's wire
// format, because the block size limit rests on it.
size_t auxPowSerializeSize(const types::AuxPow& a) {
  return types::VarIntSize(a.ParentCoinbase.size()) + a.ParentCoinbase.size() +
         types::VarIntSize(a.CoinbaseBranch.size()) + 32 * a.CoinbaseBranch.size() + 4 +
         types::VarIntSize(a.ChainBranch.size()) + 32 * a.ChainBranch.size() + 4 +
         types::VarIntSize(a.ParentHeader.size()) + a.ParentHeader.size() + a.ParentChainTag.size();
}

}  // namespace

size_t blockSerializeSize(const types::Block& block) {
  size_t size = types::HeaderSize;
  // The header flag decides, not the presence of a proof: a proof held by a block without the flag
  // adds nothing.
  if (block.Header.IsAuxPow()) {
    size += block.AuxPow ? auxPowSerializeSize(*block.AuxPow) : types::EmptyAuxPowSize;
  }
  size += types::VarIntSize(block.Txs.size());
  for (const auto& tx : block.Txs) size += tx.SerializeSize();
  return size;
}

std::string formatRFC3339(int64_t unix) {
  namespace chr = std::chrono;
  int64_t day = unix / 86400;
  int64_t sec = unix % 86400;
  // Division truncates towards zero, so times before 1970 leave a negative remainder. For -1 the
  // day is 0 and the second -1, which becomes day -1 and second 86399: 1969-12-31T23:59:59Z.
  if (sec < 0) {
    sec += 86400;
    day -= 1;
  }
  const chr::year_month_day ymd{chr::sys_days{chr::days{day}}};
  return base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       sec / 3600, sec % 3600 / 60, sec % 60);
}

base::Status CheckTxSanity(const types::Tx& tx) {
  if (tx.Inputs.empty()) return base::Fail(ErrTxNoInputs);
  if (tx.Outputs.empty()) return base::Fail(ErrTxNoOutputs);
  if (tx.SerializeSize() > MaxTxSize) return base::Fail(ErrTxTooLarge);
  uint64_t total = 0;
  for (const auto& out : tx.Outputs) {
    // Read as unsigned: a negative value is out of range like a huge one.
    const uint64_t v = static_cast<uint64_t>(out.Value);
    if (v > static_cast<uint64_t>(MoneyLimit)) return base::Fail(ErrTxValueRange);
    // Both terms are at most MoneyLimit here, so the sum cannot wrap before the next test.
    total += v;
    if (total > static_cast<uint64_t>(MoneyLimit)) return base::Fail(ErrTxValueRange);
  }
  std::vector<types::OutPoint> prevs;
  prevs.reserve(tx.Inputs.size());
  for (const auto& in : tx.Inputs) prevs.push_back(in.Prev);
  if (hasDuplicate(std::move(prevs))) return base::Fail(ErrTxDuplicateInput);
  if (tx.IsCoinbase()) {
    const size_t n = tx.Inputs[0].ScriptSig.size();
    if (n < 2 || n > 100) return base::Fail(ErrTxCoinbaseScript);
  } else {
    for (const auto& in : tx.Inputs) {
      if (in.Prev.IsNull()) return base::Fail(ErrTxNullPrevout);
    }
  }
  return base::Ok();
}

base::Status CheckBlockSanity(const types::Block& block, const Params& params) {
  const types::AuxPow* proof = block.AuxPow ? &*block.AuxPow : nullptr;
  // Work is judged before any transaction is hashed, so a header that fails it costs no work on
  // the body.
  if (auto st = CheckHeaderPow(block.Header, proof, params); !st) return st;
  if (block.Txs.empty()) return base::Fail(ErrNoTxs);
  // The count is bounded first, which also bounds the loop that sums the sizes.
  if (block.Txs.size() > MaxBlockTxCount) return base::Fail(ErrBlockTooLarge);
  if (blockSerializeSize(block) > MaxBlockSize) return base::Fail(ErrBlockTooLarge);
  if (!block.Txs[0].IsCoinbase()) return base::Fail(ErrFirstNotCoinbase);

  std::vector<types::Hash> txids;
  txids.reserve(block.Txs.size());
  for (const auto& tx : block.Txs) txids.push_back(tx.TxID());
  // Without a repeat this equals the number of transactions, an index the loop never reaches.
  const size_t dup = firstRepeat(txids);
  for (size_t i = 0; i < block.Txs.size(); ++i) {
    const types::Tx& tx = block.Txs[i];
    if (i > 0 && tx.IsCoinbase()) return base::Fail(ErrMultipleCoinbase);
    if (auto st = CheckTxSanity(tx); !st) {
      return base::Fail(base::Errorf("tx %d: %w", static_cast<int64_t>(i), st.error()));
    }
    // Tested inside the loop so that errors come in block order: with a repeat at 3 and a
    // malformed transaction at 2, the latter is reported. Repeats must be refused apart from the
    // root: where odd rows repeat their last hash, as in Bitcoin's tree, the lists a, b, c and a,
    // b, c, c share one root.
    if (i == dup) return base::Fail(ErrDuplicateTx);
  }
  if (types::MerkleRoot(txids) != block.Header.MerkleRoot) return base::Fail(ErrMerkleMismatch);
  return base::Ok();
}

base::Status CheckHeaderContextual(const types::Block& block, const BlockIndex* parent,
                                   const Params& params, int64_t now) {
  const types::Header& h = block.Header;
  if (parent == nullptr) return base::Fail(ErrMissingParent);
  if (h.PrevBlock != parent->Hash) return base::Fail(ErrPrevMismatch);
  const int algo = h.Algo();
  if (!types::ValidAlgo(algo)) return base::Fail(ErrUnknownAlgo);
  const int64_t height = parent->Height + 1;
  if (!params.AlgoEnabled(algo, height)) {
    return base::Fail(
        base::Errorf("%w: %s at height %d", ErrAlgoNotEnabled, types::AlgoName(algo), height));
  }
  const uint32_t want = NextBits(parent, algo, params);
  if (h.Bits != want) {
    return base::Fail(base::Errorf("%w: got %08x want %08x", ErrBadBits, h.Bits, want));
  }
  // A launch time of zero or less turns this rule off.
  if (params.LaunchTime > 0 && static_cast<int64_t>(h.Time) < params.LaunchTime) {
    return base::Fail(
        base::Errorf("%w (launch %s)", ErrBeforeLaunch, formatRFC3339(params.LaunchTime)));
  }
  if (static_cast<int64_t>(h.Time) <= parent->MedianTimePast()) return base::Fail(ErrTimeTooOld);
  // Written as a difference so that a clock near the end of time cannot overflow.
  if (static_cast<int64_t>(h.Time) - params.MaxFutureTime > now) return base::Fail(ErrTimeTooFar);
  // The rule is skipped when only one algorithm is enabled, since the chain could not continue
  // past the limit.
  if (params.MaxConsecutive >= 1 && params.NumEnabled(height) > 1) {
    int run = 0;
    // Counts back from the parent and stops at the limit, so the walk stays short. With a limit of
    // 3, three ancestors in a row of this algorithm refuse a fourth block.
    for (const BlockIndex* b = parent;
         b != nullptr && b->Algo == algo && run < params.MaxConsecutive; b = b->Parent) {
      ++run;
    }
    if (run >= params.MaxConsecutive) return base::Fail(ErrConsecutiveAlgo);
  }
  return base::Ok();
}

bool IsFinalTx(const types::Tx& tx, int64_t height, int64_t time) {
  if (tx.LockTime == 0) return true;
  const int64_t limit = tx.LockTime < LockTimeThreshold ? height : time;
  // Strictly less: a lock time of 100 is not yet met at height 100, only from 101. Otherwise the
  // transaction is final only if all its inputs carry the maximum sequence, which switches the
  // lock off.
  if (static_cast<int64_t>(tx.LockTime) < limit) return true;
  return std::all_of(tx.Inputs.begin(), tx.Inputs.end(),
                     [](const types::TxIn& in) { return in.Sequence == 0xFFFFFFFF; });
}

base::Status CheckContextual(const types::Block& block, const BlockIndex* parent,
                             const Params& params, int64_t now) {
  // Must come first: it refuses a null parent, which the code below dereferences.
  if (auto st = CheckHeaderContextual(block, parent, params, now); !st) return st;
  const types::AuxPow* proof = block.AuxPow ? &*block.AuxPow : nullptr;
  if (auto st = CheckAuxContextual(block, proof, parent); !st) return st;
  // Tested here as well as in CheckBlockSanity, so that reading the first input's script below
  // does not depend on that call having been made.
  if (block.Txs.empty() || !block.Txs[0].IsCoinbase()) return base::Fail(ErrFirstNotCoinbase);
  const int64_t height = parent->Height + 1;
  const base::Bytes prefix = BIP34HeightScript(height);
  const base::Bytes& script = block.Txs[0].Inputs[0].ScriptSig;
  // The length test keeps the comparison within the script. Only the start has to match; further
  // bytes may follow the height.
  if (script.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), script.begin())) {
    return base::Fail(ErrBIP34);
  }
  // Time locks are measured against the parent's median time, so the block's own time field cannot
  // make a transaction final.
  const int64_t mtp = parent->MedianTimePast();
  for (const auto& tx : block.Txs) {
    if (!IsFinalTx(tx, height, mtp)) return base::Fail(ErrNonFinalTx);
  }
  return base::Ok();
}

base::Status CheckCoinbaseValue(const types::Block& block, int64_t reward, int64_t fees) {
  if (block.Txs.empty()) return base::Fail(ErrNoTxs);
  int64_t total = 0;
  for (const auto& out : block.Txs[0].Outputs) {
    if (out.Value < 0) return base::Fail(ErrTxValueRange);
    // The total never exceeds MoneyLimit, so the subtraction stays non-negative, whereas adding
    // first could overflow on a huge value. Paying out less than allowed is accepted below.
    if (out.Value > MoneyLimit - total) return base::Fail(ErrTxValueRange);
    total += out.Value;
  }
  // In 128 bits: reward + fees may not fit in 64.
  if (static_cast<__int128>(total) > static_cast<__int128>(reward) + fees) {
    return base::Fail(ErrCoinbaseValue);
  }
  return base::Ok();
}

types::Tx CreateCoinbase(int64_t height, int64_t value, base::ByteView payScript,
                         base::ByteView extra) {
  types::TxIn in;
  in.Prev.Index = 0xFFFFFFFF;
  in.Sequence = 0xFFFFFFFF;
  // The height goes first because CheckContextual compares the start of the script with it.
  // Nothing here limits extra: a script over 100 bytes in total is refused later by CheckTxSanity.
  in.ScriptSig = BIP34HeightScript(height);
  in.ScriptSig.insert(in.ScriptSig.end(), extra.begin(), extra.end());
  while (in.ScriptSig.size() < 2) in.ScriptSig.push_back(0x00);
  types::Tx tx;
  tx.Version = 1;
  tx.Inputs.push_back(std::move(in));
  tx.Outputs.push_back(types::TxOut{value, base::Bytes(payScript.begin(), payScript.end())});
  tx.LockTime = 0;
  return tx;
}

}  // namespace quarlex::consensus
