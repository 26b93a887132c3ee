// Merged mining: createauxblock, submitauxblock and getauxblock.

#include <memory>
#include <mutex>

#include "consensus/auxpow.h"
#include "consensus/compact.h"
#include "consensus/pow_check.h"
#include "consensus/script.h"
#include "core/types/algo.h"
#include "core/types/tx.h"
#include "core/types/varint.h"
#include "internal/base/format.h"
#include "internal/base/hex.h"
#include "node/mining/views.h"
#include "node/rpc/forms.h"
#include "node/rpc/methods.h"
#include "node/rpc/mining.h"
#include "node/rpc/params.h"
#include "node/wallet/wallet.h"

namespace quarlex::rpc {

// Builds the work object both work methods return. Its "hash" is the key a miner sends back, since
// submitauxblock looks the template up by it. The target appears twice, as "target" in big-endian
// and "_target" in little-endian byte order.
json::Node auxBlockJSON(const mining::Template& t, const consensus::Params& params) {
  const types::Header& h = t.Block.Header;
  json::Node m = json::Node::Map();
  m.Set("hash", json::Node::String(h.Hash().String()));
  m.Set("chainid", json::Node::Uint(params.ChainID));
  m.Set("previousblockhash", json::Node::String(h.PrevBlock.String()));
  m.Set("coinbasevalue", json::Node::Int(t.CoinbaseValue()));
  // Zero-padded to eight hex digits, so compact bits with a high zero byte keep their full width.
  m.Set("bits", json::Node::String(base::Sprintf("%08x", h.Bits)));
  m.Set("height", json::Node::Int(t.Height));
  m.Set("target", json::Node::String(targetHexBE(t.Target)));
  m.Set("_target", json::Node::String(targetHexLE(t.Target)));
  m.Set("algo", json::Node::String(std::string(types::AlgoName(t.Algo))));
  m.Set("algoid", json::Node::Int(t.Algo));
  return m;
}

namespace {

// Longest branch the Namecoin layout may carry (the consensus rules then
// refuse chain branches above their own limit).
constexpr uint64_t kNamecoinMaxBranch = 64;

// Reads one merkle branch: a varint count, that many 32-byte hashes, then a four-byte index. The
// count is checked before the resize, so the input cannot ask for a huge allocation: 64 passes, 65
// fails before any hash is read. On failure the outputs may be half filled, and the caller drops
// them.
base::Status readBranch(base::Reader& r, std::vector<types::Hash>& branch, uint32_t& index) {
  auto count = types::ReadVarInt(r);
  if (!count || *count > kNamecoinMaxBranch) return base::Fail("auxpow: bad branch");
  branch.resize(static_cast<size_t>(*count));
  for (auto& h : branch) {
    if (auto st = r.ReadInto(h); !st) return base::Fail("auxpow: truncated branch");
  }
  auto idx = r.ReadU32();
  if (!idx) return base::Fail("auxpow: truncated index");
  index = *idx;
  return base::Ok();
}

}  // namespace

// Walks the fields in order: parent coinbase transaction, 32-byte parent hash, coinbase branch,
// chain branch, and the parent header as whatever is left. The layout has no room for a parent
// tag, so the caller supplies it.
base::Result<types::AuxPow> decodeNamecoinAuxPow(base::ByteView data,
                                                 const std::array<uint8_t, 8>& tag) {
  base::Reader r(data);
  const size_t start = r.Pos();
  auto tx = types::DeserializeTx(r);
  if (!tx) return base::Fail(base::Errorf("auxpow: parent coinbase: %w", tx.error()));
  types::AuxPow proof;
  // The transaction is parsed only to find where it ends. The proof keeps the exact input bytes
  // between the two reader positions instead of a reserialized copy.
  proof.ParentCoinbase.assign(data.begin() + static_cast<std::ptrdiff_t>(start),
                              data.begin() + static_cast<std::ptrdiff_t>(r.Pos()));
  // The result of the following read is discarded, so the length has to be checked here.
  if (r.Remaining() < 32) return base::Fail("auxpow: truncated");
  (void)r.ReadView(32);  // the parent block's hash: not used
  if (auto st = readBranch(r, proof.CoinbaseBranch, proof.CoinbaseIndex); !st) return base::Fail(st.error());
  if (auto st = readBranch(r, proof.ChainBranch, proof.ChainIndex); !st) return base::Fail(st.error());
  const size_t rest = r.Remaining();
  // The header has no length prefix, so its size is the only check made on it here. 80, 124 and
  // anything from 143 bytes up pass, while 81 or 142 fail. A stray byte after an 80-byte header
  // therefore shows up as a wrong header size.
  if (rest != 80 && rest != 124 && rest <= 142) {
    return base::Fail(base::Errorf(
        "auxpow: parent header must be 80, 124 or a full Zcash header, got %d bytes", rest));
  }
  const base::ByteView header = r.Rest();
  proof.ParentHeader.assign(header.begin(), header.end());
  proof.ParentChainTag = tag;
  return proof;
}

// Tries the node's own layout first and takes it only if it uses up the whole input. Otherwise the
// same bytes are read again from the start as the Namecoin layout, and an error from that second
// attempt is the one reported. The tag matters only there, because the own layout carries its tag
// inside.
base::Result<types::AuxPow> DecodeAuxPow(base::ByteView data, const std::array<uint8_t, 8>& tag) {
  base::Reader r(data);
  if (auto own = types::DeserializeAuxPow(r); own && r.Empty()) return std::move(*own);
  return decodeNamecoinAuxPow(data, tag);
}

// Maps a processing result to the text a miner sees. No error means the block was processed but is
// not on the main chain. The target checks come before the general auxpow lookup, so a parent that
// misses the target reads as "high-hash". For other proof errors only the matched inner message is
// shown, without the context wrapped around it.
std::string AuxRejectReason(const std::optional<base::Error>& err) {
  if (!err) return "inconclusive";
  if (err->Is(chain::ErrDuplicateBlock)) return "duplicate";
  if (err->Is(chain::ErrKnownInvalid)) return "duplicate-invalid";
  if (err->Is(chain::ErrOrphanBlock)) return "bad-prevblk";
  if (err->Is(consensus::ErrParentPow) || err->Is(consensus::ErrHashAboveTarget)) return "high-hash";
  if (const base::Error* bad = consensus::FindBadAuxPowError(*err)) {
    return "bad-auxpow: " + bad->Message();
  }
  return "rejected: " + err->Message();
}

namespace {

constexpr std::string_view kCreateUsage = "createauxblock address [algo=sha256d]";
constexpr std::string_view kSubmitUsage = "submitauxblock hash auxpowhex [parenttag]";

// The payout address getauxblock hands out: one address while the tip stays
// and no block paying it has been accepted, so that polling does not use up
// the wallet's key pool. One per method table (that is, per server).
struct payoutState {
  // Guards the fields below. It is held only for short reads and writes, not while the wallet
  // makes an address or the chain processes a block.
  std::mutex mu;
  // Compared with the current wallet but not dereferenced through this field.
  const wallet::Wallet* wallet = nullptr;
  types::Hash tip{};
  std::string address;
  // Output script for the address, kept so that submitauxblock can recognise a block paying it.
  // Empty when no payout is remembered.
  base::Bytes script;
};

// Shared last step of createauxblock and of getauxblock without parameters: turns a key hash and
// an algorithm into a template paying that key.
base::Result<json::Node> createWork(Server& s, const consensus::KeyHash& kh, int algo) {
  if (auto st = requireConnected(s); !st) return base::Fail(st.error());
  const mining::ChainViewOf<chain::Chain> view(*s.backend().Chain, chain::unixNow);
  // A node may run without a mempool; the optional then stays empty and Get receives a null
  // transaction source.
  std::optional<mining::TxSourceOf<mempool::Mempool>> src;
  if (s.backend().Mempool != nullptr) src.emplace(*s.backend().Mempool);
  const base::Bytes script = consensus::P2PKHScript(kh);
  auto t = s.backend().Aux->Get(view, src ? &*src : nullptr, algo, script);
  if (!t) return base::Fail(t.error());
  return auxBlockJSON(**t, *s.backend().Params);
}

base::Result<json::Node> createauxblock(Server& s, const Params& params) {
  if (auto st = argCount(params, 1, 2, kCreateUsage); !st) return base::Fail(st.error());
  auto addr = pString(params, 0);
  if (!addr) return base::Fail(addr.error());
  auto kh = decodeAddr(s, *addr);
  if (!kh) return base::Fail(kh.error());
  auto algo = parseAlgo(params, 1, types::AlgoSha256d);
  if (!algo) return base::Fail(algo.error());
  return createWork(s, *kh, *algo);
}

// Parameter mistakes and an unknown block hash come back as RPC errors, while a fault in the proof
// or block is a normal string result; success is true. Parameters are checked before the lookup,
// so bad hex with an unknown hash reports the hex.
base::Result<json::Node> submitauxblock(Server& s, const Params& params, payoutState& payout) {
  if (auto st = argCount(params, 2, 3, kSubmitUsage); !st) return base::Fail(st.error());
  auto hash = hashParam(params, 0);
  if (!hash) return base::Fail(hash.error());
  auto hex = pString(params, 1);
  if (!hex) return base::Fail(hex.error());
  auto bytes = base::HexDecode(*hex);
  if (!bytes) return base::Fail(newErr(-22, "auxpow: invalid hex"));
  Tag tag{};
  if (params.size() > 2) {
    auto text = pString(params, 2);
    if (!text) return base::Fail(text.error());
    auto t = tagFromString(*text);
    if (!t) return base::Fail(t.error());
    tag = *t;
  }
  auto tmpl = s.backend().Aux->Lookup(*hash);
  if (!tmpl) return base::Fail(newErr(-8, "block hash unknown"));
  const std::string hashText = hash->String();

  auto proof = DecodeAuxPow(*bytes, tag);
  if (!proof) {
    s.log().Printf("rpc: submitauxblock %s: undecodable auxpow: %v", hashText, proof.error());
    return json::Node::String("bad-auxpow: " + proof.error().Message());
  }
  chain::Chain& c = *s.backend().Chain;
  // Answers early with the same text AuxRejectReason gives for an orphan.
  if (c.HaveBlock(tmpl->Block.Header.PrevBlock) == nullptr) return json::Node::String("bad-prevblk");

  // Copied now because the proof is moved into the block below, and the log line still needs its
  // tag.
  const Tag proofTag = proof->ParentChainTag;
  std::optional<base::Error> err;
  auto block = mining::AttachAuxPow(*tmpl, std::move(*proof));
  if (!block) {
    err = block.error();
  } else if (auto st = c.ProcessBlock(*block); !st) {
    err = st.error();
  } else {
    // A block paying the handed-out address was taken: the next poll gets a
    // fresh one.
    std::lock_guard<std::mutex> g(payout.mu);
    // The first coinbase output is compared, after checking that it exists. Blocks made through
    // createauxblock for another address leave the remembered payout alone.
    if (!payout.script.empty() && !block->Txs.empty() && !block->Txs[0].Outputs.empty() &&
        block->Txs[0].Outputs[0].ScriptPubKey == payout.script) {
      payout.address.clear();
      payout.script.clear();
    }
  }
  // Being processed without error is not enough: a valid block on a side branch falls through with
  // no error set and is answered "inconclusive".
  if (!err && c.InMainChain(*hash)) {
    s.log().Printf("rpc: aux block %s accepted (algo %s, parent %q)", hashText,
                   types::AlgoName(tmpl->Algo), tagString(proofTag));
    return json::Node::Bool(true);
  }
  const std::string reason = AuxRejectReason(err);
  s.log().Printf("rpc: submitauxblock %s: %s", hashText, reason);
  return json::Node::String(reason);
}

// With parameters this is submitauxblock and needs no wallet. Without them it returns sha256d work
// paying the remembered address, or a new one if the wallet or tip changed or the address was
// cleared.
base::Result<json::Node> getauxblock(Server& s, const Params& params, payoutState& payout) {
  if (!params.empty()) return submitauxblock(s, params, payout);
  if (auto st = requireWallet(s); !st) return base::Fail(st.error());
  wallet::Wallet* w = s.backend().Wallet;
  const types::Hash tip = s.backend().Chain->Tip()->Hash;
  std::string address;
  {
    std::lock_guard<std::mutex> g(payout.mu);
    if (payout.wallet == w && payout.tip == tip && !payout.address.empty()) address = payout.address;
  }
  if (address.empty()) {
    auto fresh = w->NewAddress("");
    if (!fresh) return base::Fail(fresh.error());
    address = *fresh;
  }
  auto kh = decodeAddr(s, address);
  if (!kh) return base::Fail(kh.error());
  {
    std::lock_guard<std::mutex> g(payout.mu);
    // Stored again even when the address was reused, which keeps wallet, tip, address and script a
    // matching set.
    payout.wallet = w;
    payout.tip = tip;
    payout.address = address;
    payout.script = consensus::P2PKHScript(*kh);
  }
  return createWork(s, *kh, types::AlgoSha256d);
}

}  // namespace

void registerAuxMethods(MethodTable& t) {
  // Both lambdas hold the same state, so a block accepted through either method retires the
  // address getauxblock hands out. createauxblock takes its address from the caller and needs none
  // of it.
  auto payout = std::make_shared<payoutState>();
  t.Add("createauxblock", "createauxblock address [algo=sha256d]", createauxblock);
  t.Add("submitauxblock", "submitauxblock hash auxpowhex [parenttag]",
        [payout](Server& s, const Params& p) { return submitauxblock(s, p, *payout); });
  t.Add("getauxblock", "getauxblock [hash auxpowhex]: Namecoin-style merged mining",
        [payout](Server& s, const Params& p) { return getauxblock(s, p, *payout); });
}

}  // namespace quarlex::rpc
