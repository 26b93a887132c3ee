/*
 * Assembles a Monero-format merged-mining proof in memory, field by field. BuildMoneroAuxPow
 * derives a key from the block hash, embeds that hash in the extra field of a miner transaction,
 * then writes a parent header that starts with the seed and ends with the nonce. SetMoneroNonce
 * relies on that ending to patch the nonce in place, so a miner can try many nonces on one proof.
 * Nothing is random: equal arguments give equal proofs.
 */
#include "consensus/monero_synthetic.h"

#include <algorithm>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "pow/randomx/monero.h"
#include "pow/randomx/monero_merge_mining.h"

namespace quarlex::consensus {

namespace {

namespace rx = pow::randomx;

constexpr std::string_view kKeyLabel = "quarlex-fake-monero-key";
constexpr std::string_view kPrevLabel = "quarlex-fake-monero-prev";
// Reward of the synthetic output, in Monero's atomic units.
constexpr uint64_t kOutputAmount = 600'000'000'000;

// Tags of the extra field and the kinds of the miner transaction.
constexpr uint8_t kExtraPubKey = 0x01;
constexpr uint8_t kExtraMergeMining = 0x03;
constexpr uint8_t kInputGen = 0xff;
constexpr uint8_t kOutputToKey = 0x02;
constexpr uint64_t kMajorVersion = 16;
constexpr uint64_t kMinorVersion = 16;
// Blocks a miner output stays locked.
constexpr uint64_t kMinedUnlockWindow = 60;

// The label goes in front of the data with no separator; empty data hashes the label alone, as the
// seed does.
types::Hash DoubleSha256Of(std::string_view label, base::ByteView data) {
  base::Bytes msg(label.begin(), label.end());
  msg.insert(msg.end(), data.begin(), data.end());
  return types::DoubleSHA256(msg);
}

void Append(base::Bytes& dst, base::ByteView src) { dst.insert(dst.end(), src.begin(), src.end()); }

}  // namespace

const types::Hash& RegtestRandomXSeed() {
  static const types::Hash seed = DoubleSha256Of("quarlex regtest randomx seed", {});
  return seed;
}

types::AuxPow BuildMoneroAuxPow(int64_t height, uint64_t timestamp, uint32_t nonce,
                                std::string_view tag, const types::Hash& blockHash,
                                const types::Hash& seed) {
  if (height < 0) base::Panic("BuildMoneroAuxPow: negative Monero height");
  const uint64_t h = static_cast<uint64_t>(height);
  const types::Hash key = DoubleSha256Of(kKeyLabel, blockHash);

  // Merge-mining payload for one chain with nonce 0: the tree root is the
  // chain's own block hash.
  base::Bytes payload;
  rx::AppendVarint(payload, rx::EncodeMergeMiningParams(1, 0));
  Append(payload, blockHash);

  base::Bytes extra;
  extra.reserve(2 + key.size() + 2 + payload.size());
  extra.push_back(kExtraPubKey);
  Append(extra, key);
  extra.push_back(kExtraMergeMining);
  // The length counts the payload alone, without the tag byte, so the payload has to be complete
  // by now.
  rx::AppendVarint(extra, payload.size());
  Append(extra, payload);

  base::Bytes tx;
  tx.reserve(128);
  rx::AppendVarint(tx, 2);  // version
  // The unlock height is absolute: height 3,000,000 gives 3,000,060.
  rx::AppendVarint(tx, h + kMinedUnlockWindow);
  rx::AppendVarint(tx, 1);  // inputs
  tx.push_back(kInputGen);
  rx::AppendVarint(tx, h);
  rx::AppendVarint(tx, 1);  // outputs
  rx::AppendVarint(tx, kOutputAmount);
  tx.push_back(kOutputToKey);
  Append(tx, key);
  rx::AppendVarint(tx, extra.size());
  Append(tx, extra);
  tx.push_back(0x00);  // RingCT type: none

  uint8_t heightLE[8];
  base::StoreLE64(heightLE, h);
  const types::Hash prev = DoubleSha256Of(kPrevLabel, heightLE);

  // The seed and the count take 36 bytes, and the header blob follows. With a timestamp of
  // 1,800,000,000, a five-byte varint, the nonce lands at offset 75 of 79.
  base::Bytes header(seed.begin(), seed.end());
  uint8_t count[4];
  base::StoreLE32(count, 1);
  Append(header, count);
  rx::AppendVarint(header, kMajorVersion);
  rx::AppendVarint(header, kMinorVersion);
  rx::AppendVarint(header, timestamp);
  Append(header, prev);
  uint8_t nonceLE[4];
  base::StoreLE32(nonceLE, nonce);
  Append(header, nonceLE);

  types::AuxPow proof;
  proof.ParentCoinbase = std::move(tx);
  proof.ParentHeader = std::move(header);
  // A longer tag is cut to the array's size; a shorter one leaves the remaining bytes as they
  // were.
  std::copy_n(tag.begin(), std::min(tag.size(), proof.ParentChainTag.size()),
              proof.ParentChainTag.begin());
  return proof;
}

void SetMoneroNonce(types::AuxPow& proof, uint32_t nonce) {
  // Without this check the offset below would wrap for a short header. Counting from the end is
  // needed because the varint timestamp varies in length.
  if (proof.ParentHeader.size() < 4) base::Panic("SetMoneroNonce: parent header too short");
  base::StoreLE32(proof.ParentHeader.data() + proof.ParentHeader.size() - 4, nonce);
}

}  // namespace quarlex::consensus
