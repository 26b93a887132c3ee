// The readers of merged-mining parents: Monero headers, miner transactions
// and extra fields, Zcash-family headers and transactions, KawPoW headers and
// the header tree's reading of a proof's parent. The input is a block hash
// (32 bytes) and a serialized merged-mining proof; the proof goes through the
// link check and the parent reading of every algorithm's format (never the
// parent's proof of work), its pieces and the whole input through each raw
// reader. Whatever reads must keep within its input and re-encode the same.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_util.h"
#include "consensus/auxpow.h"
#include "consensus/headertree_parent.h"
#include "consensus/kawpow_parent.h"
#include "consensus/monero_parent.h"
#include "consensus/params.h"
#include "consensus/zcash_parent.h"
#include "core/types/algo.h"
#include "core/types/auxpow.h"
#include "pow/equihash/zcash.h"
#include "pow/randomx/monero.h"
#include "pow/randomx/monero_merge_mining.h"

namespace {

using quarlex::fuzztest::Check;
using namespace quarlex;

void Raw(base::ByteView in) {
  namespace rx = pow::randomx;
  if (auto h = rx::ParseMoneroHeader(in)) {
    Check(h->consumed <= in.size() && h->value.Raw.size() == h->consumed, "monero header length");
  }
  if (auto t = rx::ParseMinerTx(in)) {
    Check(t->consumed <= in.size() && t->value.PrefixLen <= t->consumed, "miner tx length");
    (void)t->value.Hash();
    if (auto f = rx::ParseTxExtra(t->value.Extra)) {
      size_t total = 0;
      for (const auto& x : *f) total += x.Data.size();
      Check(total <= t->value.Extra.size(), "extra fields longer than the extra");
    }
    (void)rx::FindMergeMiningTag(t->value.Extra);
  }
  (void)rx::ParseTxExtra(in);
  (void)rx::FindMergeMiningTag(in);
  if (auto v = rx::readVarint(in)) {
    // Only canonical encodings are read: the value encodes back to the
    // bytes it came from.
    Check(v->used <= in.size(), "varint length");
    base::Bytes again;
    rx::AppendVarint(again, v->value);
    Check(again.size() == v->used && std::equal(again.begin(), again.end(), in.begin()), "varint");
  }
  (void)pow::equihash::ParseZcashHeader(in);
  (void)pow::equihash::ParseZcashTx(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const consensus::Params regtest = consensus::RegTestParams();
  const base::ByteView in(data, size);
  Raw(in);
  if (size < 32) return 0;
  types::Hash blockHash{};
  std::copy(data, data + 32, blockHash.begin());
  base::Reader r(in.subspan(32));
  auto proof = types::DeserializeAuxPow(r);
  if (!proof) return 0;
  Raw(proof->ParentHeader);
  Raw(proof->ParentCoinbase);
  const consensus::AuxIDs ids = regtest.AuxIDs();
  for (int algo = 0; algo < types::NumAlgos; ++algo) {
    (void)consensus::ReadProofParent(&*proof, algo);
    const consensus::ParentVerifier* v = consensus::ParentVerifierFor(types::AlgoParentFormat(algo));
    if (v == nullptr) continue;
    (void)v->CheckLink(algo, *proof, blockHash, ids);
    (void)v->Info(algo, *proof);
  }
  (void)consensus::KawPowParentEpoch(*proof);
  (void)consensus::MoneroAuxParts(&*proof);
  (void)consensus::moneroSeedInfo(*proof);
  (void)consensus::parseZcashAux(*proof);
  (void)consensus::parseParentCoinbase(proof->ParentCoinbase);
  return 0;
}
