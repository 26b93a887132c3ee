/*
 * Builds keys, signed spends and regtest blocks for tests, with each new header entered in the
 * miner's own tree_. Mine finds the parent there, derives height, bits and reward from it,
 * assembles the transactions, and then either grinds a nonce through Regrind or attaches a
 * synthetic Monero proof. Since the new header joins the tree, its hash can serve as the next
 * parent, which is how MineChain works. Broken preconditions such as an unknown parent end in a
 * panic instead of an error result.
 */
#include "node/chain/testutil/miner.h"

#include <stdlib.h>

#include <filesystem>

#include "consensus/difficulty.h"
#include "consensus/monero_synthetic.h"
#include "consensus/pow_check.h"
#include "consensus/reward.h"
#include "consensus/script.h"
#include "consensus/validation.h"
#include "internal/base/error.h"

namespace quarlex::chain::testutil {

Key MakeKey(uint32_t n) {
  Key k;
  // The low 16 bits of n go into the last two bytes, high byte first: n = 258 gives 1 and 2.
  // Higher bits are ignored, so n and n + 65536 give the same key. The fixed first byte keeps the
  // key nonzero even for n = 0.
  k.Priv[31] = static_cast<uint8_t>(n);
  k.Priv[30] = static_cast<uint8_t>(n >> 8);
  k.Priv[0] = 0x11;
  auto pub = consensus::CompressedPubKey(k.Priv);
  if (!pub) base::Panic("test key");
  k.Script = consensus::P2PKHScript(consensus::Hash160(*pub));
  return k;
}

void SignAll(types::Tx& tx, const std::vector<base::Bytes>& prev, const Key& key) {
  for (size_t i = 0; i < tx.Inputs.size(); ++i) {
    // prev must have an entry for each input, in input order; its length is not checked.
    auto sig = consensus::SignP2PKH(tx, static_cast<int64_t>(i), prev[i], key.Priv);
    if (!sig) base::Panic("sign: " + sig.error().Message());
    tx.Inputs[i].ScriptSig = std::move(*sig);
  }
}

types::Tx Spend(const std::vector<Coin>& coins, const std::vector<int64_t>& values,
                const Key& key) {
  types::Tx tx;
  tx.Version = 1;
  std::vector<base::Bytes> prev;
  for (const Coin& c : coins) {
    tx.Inputs.push_back(types::TxIn{c.Out, {}, 0xFFFFFFFF});
    prev.push_back(c.Script);
  }
  // The values are not compared with what the coins hold, so a test can leave a fee or overspend
  // on purpose. Signing comes last, when all inputs and outputs are in place.
  for (int64_t v : values) tx.Outputs.push_back(types::TxOut{v, key.Script});
  SignAll(tx, prev, key);
  return tx;
}

Miner::Miner(const consensus::Params& params) : p_(params), tree_(params), key_(MakeKey(1)) {}

const consensus::BlockIndex* Miner::node(const types::Hash& hash) const {
  const consensus::BlockIndex* n = tree_.Get(hash);
  // Panics rather than returning null, so callers can use the result directly.
  if (n == nullptr) base::Panic("miner: unknown parent " + hash.String());
  return n;
}

int64_t Miner::HeightOf(const types::Hash& hash) const { return node(hash)->Height; }

void Miner::Regrind(types::Block& block) {
  // The root goes in before grinding because the proof of work covers the header. Bits and time
  // are kept as they are.
  block.Header.MerkleRoot = block.TxMerkleRoot();
  for (block.Header.Nonce = 0;; ++block.Header.Nonce) {
    if (consensus::CheckHeaderPow(block.Header, nullptr, p_)) break;
  }
  (void)tree_.AcceptStoredHeader(block.Header, nullptr);
}

types::Block Miner::Mine(const types::Hash& parentHash, std::vector<types::Tx> txs,
                         BlockOpts opts) {
  const consensus::BlockIndex* parent = node(parentHash);
  const int64_t h = parent->Height + 1;
  // The randomx option overrides algo. Without either, even heights use sha256d and odd ones
  // groestl, so height 1 is groestl and height 2 sha256d.
  const int algo = opts.randomx
                       ? types::AlgoRandomx
                       : opts.algo.value_or(h % 2 == 0 ? types::AlgoSha256d : types::AlgoGroestl);
  types::Block b;
  b.Header.Version = 0x20000000;
  b.Header.SetAlgo(algo);
  b.Header.PrevBlock = parentHash;
  b.Header.Time = static_cast<uint32_t>(parent->Header.Time + opts.dt);
  b.Header.Bits = consensus::NextBits(parent, algo, p_);
  base::Bytes extra;
  if (opts.tag != 0) {
    // Little-endian: tag 258 becomes the bytes 2, 1, 0, 0. Tag 0 adds no bytes at all.
    for (int i = 0; i < 4; ++i) extra.push_back(static_cast<uint8_t>(opts.tag >> (8 * i)));
  }
  // Fees of txs are not added up here; a caller who wants to claim them passes the sum as
  // extraValue.
  const int64_t value = consensus::BlockReward(parent, algo, p_) + opts.extraValue;
  b.Txs.push_back(consensus::CreateCoinbase(h, value, key_.Script, extra));
  for (types::Tx& tx : txs) b.Txs.push_back(std::move(tx));
  if (opts.randomx) {
    b.Header.Version |= types::AuxPowFlag;
    // The flag and merkle root must be final before b.Hash() is taken below, because the Monero
    // proof is built for that hash. No nonce is ground on this path.
    b.Header.MerkleRoot = b.TxMerkleRoot();
    b.AuxPow = consensus::BuildMoneroAuxPow(consensus::RegtestMoneroHeight, b.Header.Time, 0, "XMR",
                                            b.Hash(), consensus::RegtestRandomXSeed());
    (void)tree_.AcceptStoredHeader(b.Header, &*b.AuxPow);
    return b;
  }
  Regrind(b);
  return b;
}

std::vector<types::Block> Miner::MineChain(const types::Hash& parent, int n, uint32_t tag) {
  std::vector<types::Block> out;
  types::Hash prev = parent;
  for (int i = 0; i < n; ++i) {
    // All blocks of the chain carry the same tag, so two chains from one parent can be told apart
    // by giving them different tags.
    BlockOpts o;
    o.tag = tag;
    out.push_back(Mine(prev, {}, o));
    prev = out.back().Hash();
  }
  return out;
}

Coin Miner::CoinbaseOf(const types::Block& block) const {
  const types::Tx& cb = block.Txs[0];
  // Reads the block itself, not the tree, so Value includes any extraValue the block was mined
  // with.
  return Coin{types::OutPoint{cb.TxID(), 0}, cb.Outputs[0].Value, cb.Outputs[0].ScriptPubKey};
}

}  // namespace quarlex::chain::testutil
