/*
 * Computes and checks the KawPoW hash of a block header. The stages run in a fixed order: a double
 * SHA-256 header hash, a seed state from that hash and the nonce, a mix built over the epoch data,
 * and a final hash from seed and mix. kawpowCompute runs the last three for both computing and
 * verifying, while KawPowFinalNoVerify takes the mix from the header instead.
 */
#include "pow/kawpow.h"

#include <algorithm>
#include <cstring>

#include "internal/base/format.h"
#include "pow/kawpow_epoch.h"
#include "pow/pow.h"

namespace quarlex::pow {
namespace {

constexpr size_t kHeaderHashInput = 84;
constexpr size_t kHeightOffset = 80;
constexpr size_t kNonceOffset = 84;
constexpr size_t kMixOffset = 92;

// One of the 64 rounds; `state` is a fresh copy of the period's program, so
// every round runs the same random sequence of operations.
void progpowRound(const epochContext& ctx, uint32_t r, progpowMix& mix, mixRngState state) {
  // fullItems counts 128-byte items but 256 bytes are read here, hence the halving: 8388593 items
  // in epoch 0 give indices 0 to 4194295.
  const uint32_t itemIndex = mix[r % kProgPowLanes][0] % (ctx.fullItems / 2);
  const DatasetItem2048 item = datasetItem2048(ctx, itemIndex);

  // The draws come from one generator in sequence, so their order, cache read before math
  // operation, is part of the hash.
  for (int i = 0; i < std::max(kProgPowCacheReads, kProgPowMathOps); ++i) {
    if (i < kProgPowCacheReads) {
      const uint32_t src = state.nextSrc();
      const uint32_t dst = state.nextDst();
      const uint32_t sel = state.draw();
      for (auto& lane : mix) randomMerge(lane[dst], ctx.l1[lane[src] % kProgPowL1Words], sel);
    }
    if (i < kProgPowMathOps) {
      // t encodes an ordered pair of distinct registers. With 4 registers t would be 0 to 11, and
      // t = 5 gives src1 = 1 and src2 = 1, which is bumped to 2.
      const uint32_t t = state.draw() % (kProgPowRegs * (kProgPowRegs - 1));
      const uint32_t src1 = t % kProgPowRegs;
      uint32_t src2 = t / kProgPowRegs;
      if (src2 >= src1) ++src2;
      const uint32_t sel1 = state.draw();
      const uint32_t dst = state.nextDst();
      const uint32_t sel2 = state.draw();
      for (auto& lane : mix) randomMerge(lane[dst], randomMath(lane[src1], lane[src2], sel1), sel2);
    }
  }

  uint32_t dsts[kProgPowDatasetWordsPerLane];
  uint32_t sels[kProgPowDatasetWordsPerLane];
  for (int k = 0; k < kProgPowDatasetWordsPerLane; ++k) {
    // Word 0 goes to register 0, the one that picks dataset items, so later reads depend on this
    // item. Drawing before the lane loop gives all lanes the same destinations and selectors.
    dsts[k] = k == 0 ? 0 : state.nextDst();
    sels[k] = state.draw();
  }
  for (uint32_t l = 0; l < kProgPowLanes; ++l) {
    // The slices change lanes from round to round: in round 1 lane 0 takes slice 1 and lane 1
    // takes slice 0.
    const uint32_t offset = ((l ^ r) % kProgPowLanes) * kProgPowDatasetWordsPerLane;
    for (int k = 0; k < kProgPowDatasetWordsPerLane; ++k) {
      randomMerge(mix[l][dsts[k]], item[offset + k], sels[k]);
    }
  }
}

Words8 progpowHashMix(const epochContext& ctx, uint32_t height, uint32_t s0, uint32_t s1) {
  progpowMix mix = initMix(s0, s1);
  const mixRngState program(height / kProgPowPeriod);
  for (uint32_t r = 0; r < kProgPowRounds; ++r) progpowRound(ctx, r, mix, program);

  Words8 out;
  out.fill(kFnvOffsetBasis);
  for (uint32_t l = 0; l < kProgPowLanes; ++l) {
    uint32_t laneHash = kFnvOffsetBasis;
    for (uint32_t reg : mix[l]) laneHash = fnv1a(laneHash, reg);
    // Lanes 8 apart share an output word, and FNV-1a depends on order, so lanes must be folded in
    // ascending order.
    out[l % 8] = fnv1a(out[l % 8], laneHash);
  }
  return out;
}

base::Error wrongLength(size_t got) {
  return base::Errorf("%w: kawpow needs %d bytes, got %d", ErrWrongHeaderLength, kKawPowHeaderSize,
                      got);
}

}  // namespace

Words8 headerWordsOf(const base::Digest32& headerHash) {
  Words8 w;
  for (int i = 0; i < 8; ++i) {
    // Little-endian word i of the reversed bytes is big-endian at 28 - 4i.
    w[i] = base::LoadBE32(headerHash.data() + 28 - 4 * i);
  }
  return w;
}

// Exact inverse of headerWordsOf: word 0 ends up big-endian in bytes 28 to 31, word 7 in bytes 0
// to 3.
base::Digest32 externalForm(const Words8& words) {
  base::Digest32 out;
  for (int i = 0; i < 8; ++i) base::StoreLE32(out.data() + 4 * i, words[i]);
  std::reverse(out.begin(), out.end());
  return out;
}

Words8 wordsOfExternal(std::span<const uint8_t, 32> external) {
  base::Digest32 b;
  std::copy(external.begin(), external.end(), b.begin());
  return headerWordsOf(b);
}

base::Result<base::Digest32> KawPowHeaderHash(base::ByteView data) {
  if (data.size() < kHeaderHashInput) {
    return base::Fail(base::Errorf("%w: kawpow header hash needs %d bytes, got %d",
                                   ErrWrongHeaderLength, kHeaderHashInput, data.size()));
  }
  uint8_t buf[80];
  std::memcpy(buf, data.data(), 76);
  std::memcpy(buf + 76, data.data() + kHeightOffset, 4);
  return base::DoubleSha256(buf);
}

base::Result<kawpowWords> kawpowCompute(uint32_t height, uint64_t nonce,
                                        const base::Digest32& headerHash) {
  // Height 7499 is in epoch 0 and 7500 in epoch 1. The quotient is at most 572662, so it fits an
  // int; heights from 9007500 up give epoch 1201 or more and fail here.
  auto ctx = getEpochContext(static_cast<int>(height / kKawPowEpochLength));
  if (!ctx) return base::Fail(ctx.error());
  const Words8 state2 = kawpowSeed(headerWordsOf(headerHash), nonce);
  kawpowWords out;
  out.mix = progpowHashMix(**ctx, height, state2[0], state2[1]);
  out.final = kawpowFinal(state2, out.mix);
  return out;
}

base::Result<KawPowResult> KawPowCompute(base::ByteView header80, uint32_t height, uint64_t nonce) {
  if (header80.size() < 80) {
    return base::Fail(base::Errorf("%w: kawpow header80 needs 80 bytes, got %d",
                                   ErrWrongHeaderLength, header80.size()));
  }
  uint8_t buf[kHeaderHashInput];
  std::memcpy(buf, header80.data(), 80);
  // Fills the last four bytes of buf, which the copy of 80 bytes leaves unset.
  base::StoreLE32(buf + kHeightOffset, height);
  auto headerHash = KawPowHeaderHash(buf);
  if (!headerHash) return base::Fail(headerHash.error());
  auto words = kawpowCompute(height, nonce, *headerHash);
  if (!words) return base::Fail(words.error());
  return KawPowResult{externalForm(words->mix), externalForm(words->final)};
}

base::Result<base::Digest32> KawPowFinalNoVerify(base::ByteView data) {
  if (data.size() != kKawPowHeaderSize) return base::Fail(wrongLength(data.size()));
  auto headerHash = KawPowHeaderHash(data);
  if (!headerHash) return base::Fail(headerHash.error());
  // The seed is derived as in kawpowCompute, so the result equals that of kawpowHash whenever the
  // stated mix is the right one.
  const Words8 state2 =
      kawpowSeed(headerWordsOf(*headerHash), base::LoadLE64(data.data() + kNonceOffset));
  return externalForm(kawpowFinal(state2, wordsOfExternal(data.subspan(kMixOffset).first<32>())));
}

base::Result<base::Digest32> kawpowHash(base::ByteView data) {
  if (data.size() != kKawPowHeaderSize) return base::Fail(wrongLength(data.size()));
  auto headerHash = KawPowHeaderHash(data);
  if (!headerHash) return base::Fail(headerHash.error());
  auto words = kawpowCompute(base::LoadLE32(data.data() + kHeightOffset),
                             base::LoadLE64(data.data() + kNonceOffset), *headerHash);
  if (!words) return base::Fail(words.error());
  const base::Digest32 mix = externalForm(words->mix);
  // Both sides are in external form, so the header's bytes compare directly.
  if (!std::equal(mix.begin(), mix.end(), data.begin() + kMixOffset)) {
    return base::Fail(ErrKawPowMixMismatch);
  }
  return externalForm(words->final);
}

}  // namespace quarlex::pow
