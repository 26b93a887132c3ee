/*
 * Verifies merge-mining proofs whose parent block has the Zcash format. CheckLink ties the proof
 * to our block: known coin tag, well-formed parent, right solution size, then the commitment in
 * the parent coinbase. CheckPow tests the parent's hash against the target and then its Equihash
 * solution. The coin tag in the proof selects the personalization, and parser errors are
 * translated into the consensus errors for auxiliary proofs.
 */
#include "consensus/zcash_parent.h"

#include <algorithm>
#include <string>
#include <vector>

#include "consensus/compact.h"
#include "consensus/pow_memo.h"
#include "consensus/script.h"
#include "core/types/algo.h"
#include "core/types/hash.h"
#include "internal/base/format.h"
#include "pow/equihash/equihash.h"

namespace quarlex::consensus {

namespace {

namespace eq = pow::equihash;

// Each entry pairs a tag with a personalization, and both must fit in eight bytes. One
// personalization occurs in both tables, so a coin is identified by algorithm and tag.
constexpr ZcashParentCoin kEquihash200Coins[] = {{"ZEC", "ZcashPoW"}};
constexpr ZcashParentCoin kEquihash144Coins[] = {
    {"BTCZ", "BitcoinZ"}, {"GLINK", "sngemPoW"}, {"LTZ", "ZcashPoW"}};

// Shorter text is filled with zero bytes and longer text is cut at eight, so "ZEC" becomes its
// three letters and five zeros.
std::array<uint8_t, 8> Pad8(std::string_view text) {
  std::array<uint8_t, 8> out{};
  std::copy_n(text.begin(), std::min(text.size(), out.size()), out.begin());
  return out;
}

// The tag without its trailing zero bytes.
std::string tagText(const std::array<uint8_t, 8>& tag) {
  size_t n = tag.size();
  while (n > 0 && tag[n - 1] == 0) --n;
  return std::string(tag.begin(), tag.begin() + n);
}

class ZcashVerifier final : public ParentVerifier {
 public:
  base::Status CheckLink(int algo, const types::AuxPow& proof, const types::Hash& blockHash,
                         const AuxIDs& ids) const override {
    if (FindZcashCoin(algo, proof.ParentChainTag) == nullptr) {
      return base::Fail(base::Errorf("%w: %q for %s", ErrAuxCoinTag, tagText(proof.ParentChainTag),
                                     types::AlgoName(algo)));
    }
    auto parent = parseZcashAux(proof);
    if (!parent) return base::Fail(parent.error());
    const types::AlgoSpec equihash = types::Algo(algo);
    // The parser is not told the algorithm, so the solution length is compared here with the one
    // that N and K require.
    const size_t want = eq::SolutionSize(equihash.EquihashN, equihash.EquihashK);
    if (parent->Solution.size() != want) {
      return base::Fail(base::Errorf("%w: equihash solution %d bytes for %s", ErrAuxParentHeader,
                                     parent->Solution.size(), equihash.Name));
    }
    return checkNamecoinCommitment(parent->ScriptSig, proof, ids.ChainID, blockHash);
  }

  // Parses the header and looks up the coin again, so it does not depend on an earlier CheckLink
  // call. A hash equal to the target passes.
  base::Status CheckPow(int algo, const types::AuxPow& proof, const BigInt& target) const override {
    auto header = eq::ParseZcashHeader(proof.ParentHeader);
    if (!header) return base::Fail(base::Errorf("%w: %v", ErrAuxParentHeader, header.error()));
    // The cheap test first: a parent above the target never costs an
    // Equihash check.
    if (HashToBig(types::Hash{header->Hash()}) > target) return base::Fail(ErrParentPow);
    const ZcashParentCoin* coin = FindZcashCoin(algo, proof.ParentChainTag);
    if (coin == nullptr) return base::Fail(ErrAuxCoinTag);
    const types::AlgoSpec equihash = types::Algo(algo);
    const std::array<uint8_t, 8> personal = ZcashPersonalization(*coin);
    // Only the Equihash check goes through cachedPow. The target comparison stays outside because
    // the target is not among the arguments given to it.
    return cachedPow(proof, algo, [&]() -> base::Status {
      if (auto s = header->VerifyPoW(equihash.EquihashN, equihash.EquihashK, personal); !s) {
        return base::Fail(base::Errorf("%w: equihash: %v", ErrParentPow, s.error()));
      }
      return base::Ok();
    });
  }

  types::ParentFormat Format() const override { return types::FormatZcash; }

  // Reports as much as can be read: a bad header gives default data, and an unreadable coinbase or
  // height leaves only Height at its default.
  ParentData Info(int /*algo*/, const types::AuxPow& proof) const override {
    ParentData d;
    auto header = eq::ParseZcashHeader(proof.ParentHeader);
    if (!header) return d;
    d.Hash = types::Hash{header->Hash()};
    d.PrevHash = types::Hash{header->PrevBlock};
    if (auto tx = eq::ParseZcashTx(proof.ParentCoinbase); tx && !tx->Inputs.empty()) {
      if (auto h = ParseBIP34Height(tx->Inputs[0].ScriptSig); h.ok) d.Height = h.height;
    }
    return d;
  }
};

}  // namespace

std::span<const ZcashParentCoin> ZcashParentCoins(int algo) {
  switch (algo) {
    case types::AlgoEquihash200:
      return kEquihash200Coins;
    case types::AlgoEquihash144:
      return kEquihash144Coins;
    default:
      return {};
  }
}

// All eight bytes must match, including the zero padding. The result points into a static table,
// so it stays valid and the caller does not own it.
const ZcashParentCoin* FindZcashCoin(int algo, const std::array<uint8_t, 8>& tag) {
  for (const ZcashParentCoin& coin : ZcashParentCoins(algo)) {
    if (Pad8(coin.Tag) == tag) return &coin;
  }
  return nullptr;
}

std::array<uint8_t, 8> ZcashPersonalization(const ZcashParentCoin& coin) {
  return Pad8(coin.Personal);
}

base::Result<eq::ZcashParent> parseZcashAux(const types::AuxPow& proof) {
  const std::vector<base::Digest32> branch(proof.CoinbaseBranch.begin(),
                                           proof.CoinbaseBranch.end());
  auto parent = eq::ParseZcashParent(proof.ParentHeader, proof.ParentCoinbase, branch);
  if (parent) return parent;
  const base::Error& e = parent.error();
  if (e.Is(eq::ErrZcashBranchMismatch)) return base::Fail(ErrAuxCoinbaseBranch);
  if (e.Is(eq::ErrZcashCoinbaseShape) || e.Is(eq::ErrZcashTxVersion)) {
    return base::Fail(base::Errorf("%w: %v", ErrAuxParentCoinbase, e));
  }
  // The remaining errors do not say which part was at fault, so the header is parsed alone: if
  // that fails the header is blamed, otherwise the coinbase.
  const bool badHeader = !eq::ParseZcashHeader(proof.ParentHeader).has_value();
  return base::Fail(
      base::Errorf("%w: %v", badHeader ? ErrAuxParentHeader : ErrAuxParentCoinbase, e));
}

// The verifier has no state, so one instance, created on first use, serves every caller.
const ParentVerifier& zcashParent() {
  static const ZcashVerifier v;
  return v;
}

}  // namespace quarlex::consensus
