// Block templates and direct mining: getmininginfo, getblocktemplate,
// submitblock, generatetoaddress and getnetworkhashps.

#include <unordered_map>

#include <cstring>

#include "consensus/compact.h"
#include "consensus/script.h"
#include "core/types/algo.h"
#include "core/types/block.h"
#include "internal/base/format.h"
#include "internal/base/hex.h"
#include "node/mining/fake_parent.h"
#include "node/mining/views.h"
#include "node/p2p/server.h"
#include "node/rpc/forms.h"
#include "node/rpc/methods.h"
#include "node/rpc/mining.h"
#include "node/rpc/params.h"

namespace quarlex::rpc {

// Walks back over the blocks of one algorithm, adding each block's work before stepping to the one
// before it. The block where the walk stops gives only its time, not its work. With blocks at
// times 100, 160 and 220, each of work W, the sum is 2W over 120 seconds, or W/60 per second; a
// count above 2 gives the same, since the walk ends at the oldest block.
double NetworkHashPS(const consensus::BlockIndex* start, int algo, int n) {
  if (start == nullptr) return 0;
  if (n < 1) n = 120;
  const consensus::BlockIndex* last = start->LastOfAlgo(algo);
  if (last == nullptr) return 0;
  const consensus::BlockIndex* r = last;
  consensus::BigInt sum = 0;
  for (int k = 0; k < n; ++k) {
    // The search starts at the parent, because r is itself a block of this algorithm and must not
    // be found again.
    const consensus::BlockIndex* q = r->Parent ? r->Parent->LastOfAlgo(algo) : nullptr;
    if (q == nullptr) break;
    sum += consensus::Work(r->Header.Bits);
    r = q;
  }
  // Block times needn't rise from block to block, so the difference is taken in signed 64 bits,
  // where a newest block with an earlier time gives a negative span and not a huge one.
  const int64_t span = static_cast<int64_t>(last->Header.Time) - static_cast<int64_t>(r->Header.Time);
  // A single block of the algorithm leaves r equal to last, so the span is 0; this also keeps the
  // division below from a zero divisor.
  if (span <= 0 || sum == 0) return 0;
  return ratioToDouble(sum, consensus::BigFromI64(span));
}

json::Node bip22(const std::optional<base::Error>& err, const types::Hash& hash,
                 const chain::Chain& c) {
  // ProcessBlock also succeeds for a block on a side branch, so success alone doesn't mean null:
  // the main chain has to be asked.
  if (!err) return c.InMainChain(hash) ? json::Node::Null() : json::Node::String("inconclusive");
  if (err->Is(chain::ErrDuplicateBlock)) return json::Node::String("duplicate");
  if (err->Is(chain::ErrKnownInvalid)) return json::Node::String("duplicate-invalid");
  if (err->Is(chain::ErrOrphanBlock)) return json::Node::String("inconclusive");
  return json::Node::String("rejected: " + err->Message());
}

// Counts the sha256d blocks from the tip down and changes algorithm before the limit is reached.
// With MaxConsecutive 4, three such blocks at the tip give scrypt; that scrypt block then ends the
// count at once, and the next call gives sha256d again.
int defaultGenerateAlgo(const chain::Chain& c, const consensus::Params& params) {
  int run = 0;
  for (const consensus::BlockIndex* b = c.Tip(); b != nullptr; b = b->Parent) {
    if (b->Algo != types::AlgoSha256d) break;
    if (++run >= params.MaxConsecutive - 1) return types::AlgoScrypt;
  }
  return types::AlgoSha256d;
}

base::Result<types::Hash> MineBlock(chain::Chain& c, const mempool::Mempool* pool, int algo,
                                    bool aux, base::ByteView payScript,
                                    const mining::Cancel& cancel) {
  const mining::ChainViewOf<chain::Chain> view(c, chain::unixNow);
  // The optional keeps the adapter alive until NewTemplate returns. It stays empty without a
  // mempool, and a null source is passed instead.
  std::optional<mining::TxSourceOf<mempool::Mempool>> src;
  if (pool != nullptr) src.emplace(*pool);
  auto t = mining::NewTemplate(view, src ? &*src : nullptr, algo, aux, payScript);
  if (!t) return base::Fail(t.error());
  types::Block block;
  if (aux) {
    // The proof is made for the finished template block, so nothing in that block may change
    // between this call and AttachAuxPow.
    auto proof = mining::FakeAuxPowForBlock(t->Block, t->Target, SyntheticParentTag, t->Height,
                                            MineTries, cancel);
    if (!proof) return base::Fail(proof.error());
    auto b = mining::AttachAuxPow(*t, std::move(*proof));
    if (!b) return base::Fail(b.error());
    block = std::move(*b);
  } else {
    // The block is moved out of the template and then solved in place, so t->Block must not be
    // read after this.
    block = std::move(t->Block);
    if (auto st = mining::SolveDirect(block, MineTries, cancel); !st) return base::Fail(st.error());
  }
  if (auto st = c.ProcessBlock(block); !st) return base::Fail(st.error());
  // Reaching this line means that the block was accepted, though perhaps on a side branch. A
  // caller that needs the main chain has to check that itself.
  return block.Hash();
}

base::Status requireConnected(const Server& s) {
  // The null test comes first because the last check calls the peer server.
  if (s.backend().P2P == nullptr || s.backend().Params->Name != "mainnet") return base::Ok();
  if (s.backend().P2P->Peers().empty()) return base::Fail(newErr(-9, "Quarlex is not connected!"));
  return base::Ok();
}

namespace {

constexpr std::string_view kGBTUsage = "getblocktemplate {\"algo\":\"sha256d\"|\"scrypt\"}";
constexpr std::string_view kSubmitUsage = "submitblock hexdata";
constexpr std::string_view kGenerateUsage = "generatetoaddress nblocks address [algo=sha256d] [aux=false]";
constexpr std::string_view kHashPSUsage = "getnetworkhashps [nblocks=120] [height=-1] [algo]";

// Pads to eight digits, so 0xffff becomes "0000ffff" and the text has a fixed width.
std::string hex8(uint32_t v) { return base::Sprintf("%08x", v); }

// May be null, when the node runs without a mempool; the callers here test for that before using
// it.
const mempool::Mempool* poolOf(const Server& s) { return s.backend().Mempool; }

base::Result<json::Node> getmininginfo(Server& s, const Params&) {
  const chain::Chain& c = *s.backend().Chain;
  const consensus::Params& p = *s.backend().Params;
  const consensus::BlockIndex* tip = c.Tip();
  json::Node algos = json::Node::Map();
  for (int id : nextEnabled(c)) {
    // Bits and reward are asked for each algorithm and concern the next block, unlike the
    // top-level "difficulty", which is taken from the tip.
    const uint32_t bits = c.NextBits(id);
    const int64_t reward = c.NextReward(id);
    json::Node a = json::Node::Map();
    a.Set("id", json::Node::Int(id));
    a.Set("parentformat", json::Node::String(std::string(types::AlgoParentFormat(id).String())));
    a.Set("difficulty", json::Node::Double(Difficulty(bits)));
    a.Set("bits", json::Node::String(hex8(bits)));
    a.Set("target", json::Node::String(targetHexBE(consensus::CompactToBig(bits))));
    // The reward is given twice, as an amount and under "rewardsat" as the plain integer.
    a.Set("reward", json::Node::Amount(reward));
    a.Set("rewardsat", json::Node::Int(reward));
    a.Set("family", json::Node::String(std::string(types::FamilyName(types::AlgoFamily(id)))));
    a.Set("direct", json::Node::Bool(types::AlgoDirect(id)));
    a.Set("networkhashps", json::Node::Double(NetworkHashPS(tip, id, 120)));
    algos.Set(std::string(types::AlgoName(id)), std::move(a));
  }
  json::Node m = json::Node::Map();
  m.Set("blocks", json::Node::Int(tip->Height));
  // This is the difficulty of whichever algorithm made the tip, so it can jump from block to
  // block; "difficulties" and "algos" give the values by algorithm.
  m.Set("difficulty", json::Node::Double(Difficulty(tip->Header.Bits)));
  m.Set("difficulties", difficulties(c));
  m.Set("algos", std::move(algos));
  m.Set("chainid", json::Node::Uint(p.ChainID));
  m.Set("pooledtx", json::Node::Int(poolOf(s) ? static_cast<int64_t>(poolOf(s)->Info().Count) : 0));
  m.Set("chain", json::Node::String(p.Name));
  m.Set("warnings", json::Node::String(""));
  const chain::RandomXStats rx = s.backend().Chain->RandomXStats();
  json::Node r = json::Node::Record();
  r.Set("cachebuilds", json::Node::Int(rx.CacheBuilds));
  r.Set("bestchainbuilds", json::Node::Int(rx.BestChainBuilds));
  r.Set("sidebranchbuilds", json::Node::Int(rx.SideBranchBuilds));
  r.Set("deferred", json::Node::Int(rx.Deferred));
  r.Set("deferredtotal", json::Node::Int(rx.DeferredTotal));
  r.Set("deferreddropped", json::Node::Int(rx.DeferredDropped));
  r.Set("badpowafterbuild", json::Node::Int(rx.BadPowAfterBuild));
  r.Set("tokens", json::Node::Int(rx.Tokens));
  m.Set("randomx", std::move(r));
  return m;
}

// The two hex digits of every byte value, as one 16-bit store each.
struct hexPairs {
  // Two characters for each value without a closing zero, so entries must be copied by length and
  // not read as C strings.
  char pair[256][2];
  // Filled at compile time. For the value 0xaf the upper half is 10 and the lower 15, which gives
  // 'a' and 'f'.
  constexpr hexPairs() : pair() {
    constexpr char digits[] = "0123456789abcdef";
    for (int v = 0; v < 256; ++v) {
      pair[v][0] = digits[v >> 4];
      pair[v][1] = digits[v & 15];
    }
  }
};
constexpr hexPairs kHex;

// Lower-case hex of the bytes, appended.
void appendHex(std::string& out, base::ByteView b) {
  const size_t at = out.size();
  out.resize(at + 2 * b.size());
  // The pointer is taken after resize, which may move the buffer; the string must not grow again
  // while p is in use.
  char* p = out.data() + at;
  for (uint8_t v : b) {
    std::memcpy(p, kHex.pair[v], 2);
    p += 2;
  }
}

// The text form of a hash (its bytes in reverse order), appended.
void appendHashText(std::string& out, const types::Hash& h) {
  const size_t at = out.size();
  // Room for 32 bytes at two digits each. The loop below writes two characters per hash byte, so
  // this number must match the hash size.
  out.resize(at + 64);
  char* p = out.data() + at;
  // The test compares before it decrements, so k runs from the last index down to 0 and the
  // unsigned counter never wraps inside the loop.
  for (size_t k = h.size(); k-- > 0;) {
    std::memcpy(p, kHex.pair[h[k]], 2);
    p += 2;
  }
}

// Positions (from 1) of a template's transactions by id: an open-addressing
// table without an allocation per entry. Ids are hash outputs, so their
// first eight bytes spread one call's transactions evenly.
class positionTable {
 public:
  explicit positionTable(const std::vector<types::Hash>& ids) : ids_(ids) {
    // The capacity is a power of two, so that a mask can replace the remainder, and at least twice
    // the number of ids. For 100 ids it doubles from 16 to 256, with mask 255. At least half the
    // slots therefore stay empty, which is what ends the searches.
    size_t cap = 16;
    while (cap < 2 * ids.size()) cap *= 2;
    mask_ = cap - 1;
    slots_.assign(cap, 0);
    // Starts at 1 because entry 0 is the coinbase, which isn't listed in the answer. That leaves 0
    // free to mark an empty slot.
    for (size_t k = 1; k < ids.size(); ++k) {
      size_t i = home(ids[k]);
      while (slots_[i] != 0) i = (i + 1) & mask_;
      slots_[i] = static_cast<uint32_t>(k);
    }
  }
  // The position, or 0 when the id is not in the template.
  uint32_t find(const types::Hash& id) const {
    // The loop has no bound of its own: it ends at the id or at an empty slot, and the constructor
    // makes sure that there is one.
    for (size_t i = home(id);; i = (i + 1) & mask_) {
      const uint32_t k = slots_[i];
      // Different ids can share a home slot, so the whole id is compared and not just the bytes
      // that chose the slot.
      if (k == 0 || ids_[k] == id) return k;
    }
  }

 private:
  size_t home(const types::Hash& h) const {
    uint64_t v = 0;
    // Copying avoids an unaligned read. The byte order of the machine changes only which slot is
    // used, not the result.
    std::memcpy(&v, h.data(), sizeof v);
    return static_cast<size_t>(v) & mask_;
  }
  // Held by reference, so the vector must outlive the table and stay unchanged;
  // templateTransactions uses the table only while its template exists.
  const std::vector<types::Hash>& ids_;
  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
};

// The "transactions" array of a template as JSON text, written directly: a
// full template holds some ten thousand entries, and a tree of nodes for them
// would cost several times the template itself. Keys in byte order, as every
// result object.
std::string templateTransactions(const mining::Template& t) {
  const auto& txs = t.Block.Txs;
  const positionTable position(t.TxIDs);
  // Room for the usual one-input transaction: its hex and some 220 bytes of
  // keys, ids and numbers; larger ones make the text grow.
  std::string out;
  out.reserve(txs.size() * 640 + 2);
  out.push_back('[');
  // Every transaction serialised into one buffer, each found by its end.
  base::Writer all(txs.size() * 256);
  // ends[0] stays 0, so the first listed transaction starts at the beginning of the buffer and
  // needs no special case.
  std::vector<size_t> ends(txs.size(), 0);
  for (size_t k = 1; k < txs.size(); ++k) {
    txs[k].Serialize(all);
    ends[k] = all.Size();
  }
  // The view is taken only after the last Serialize, since a growing buffer could move and leave
  // it pointing at old memory.
  const base::ByteView data(all.Data());
  for (size_t k = 1; k < txs.size(); ++k) {
    if (k > 1) out.push_back(',');
    // With transactions of 250 and 300 bytes, ends holds 0, 250 and 550, so the second one is the
    // 300 bytes from offset 250.
    const base::ByteView bytes = data.subspan(ends[k - 1], ends[k] - ends[k - 1]);
    out += "{\"data\":\"";
    appendHex(out, bytes);
    out += "\",\"depends\":[";
    bool first = true;
    for (const auto& in : txs[k].Inputs) {
      const uint32_t at = position.find(in.Prev.TxID);
      // An input whose source isn't in the template spends an output from elsewhere and creates no
      // dependency. A third entry that spends from the first gets "depends":[1].
      if (at == 0) continue;
      if (!first) out.push_back(',');
      first = false;
      out += std::to_string(at);
    }
    out += "],\"fee\":";
    // TxFees has no entry for the coinbase, so the fee of transaction k is at k - 1.
    out += std::to_string(k - 1 < t.TxFees.size() ? t.TxFees[k - 1] : 0);
    out += ",\"hash\":\"";
    appendHashText(out, t.TxIDs[k]);
    out += "\",\"sigops\":0,\"txid\":\"";
    appendHashText(out, t.TxIDs[k]);
    out += "\",\"weight\":";
    // Weight is four times the size, so 250 bytes weigh 1000. This agrees with the limits in
    // getblocktemplate, where 8000000 is four times 2000000.
    out += std::to_string(4 * static_cast<int64_t>(bytes.size()));
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

base::Result<json::Node> getblocktemplate(Server& s, const Params& params) {
  if (auto st = argCount(params, 0, 1, kGBTUsage); !st) return base::Fail(st.error());
  int algo = s.backend().GBTAlgo;
  if (params.size() == 1) {
    auto doc = json::Parse(params[0]);
    // The argument may be an object with "mode" and "algo" or just an algorithm. Whatever isn't a
    // JSON object is left to parseAlgo, with the node's configured algorithm as its default.
    if (doc && doc->Root().IsObject()) {
      if (const json::Value* mode = doc->Root().Find("mode")) {
        const std::string text = mode->IsString() ? mode->Text() : std::string();
        if (!text.empty() && text != "template") return base::Fail(newErr(-8, "Invalid mode"));
      }
      if (const json::Value* a = doc->Root().Find("algo")) {
        // The value's raw JSON text is wrapped as a parameter list of its own, so both forms of
        // the argument go through the same parser.
        auto id = parseAlgo(Params{std::string(a->Raw())}, 0, algo);
        if (!id) return base::Fail(id.error());
        algo = *id;
      }
    } else {
      auto id = parseAlgo(params, 0, algo);
      if (!id) return base::Fail(id.error());
      algo = *id;
    }
  }
  // A merged-mined algorithm needs a parent proof, which this kind of template can't carry. The
  // check comes before the connection check, so a wrong algorithm is reported even on a node
  // without peers.
  if (!types::AlgoDirect(algo)) {
    return base::Fail(newErr(-8, "%s is merged-mined only: use createauxblock", types::AlgoName(algo)));
  }
  if (auto st = requireConnected(s); !st) return base::Fail(st.error());

  const chain::Chain& c = *s.backend().Chain;
  const mining::ChainViewOf<chain::Chain> view(c, chain::unixNow);
  std::optional<mining::TxSourceOf<mempool::Mempool>> src;
  if (poolOf(s) != nullptr) src.emplace(*poolOf(s));
  // NewTemplate needs a payout script, but the coinbase it builds isn't sent. Miners get
  // "coinbasevalue" and make their own coinbase.
  const uint8_t payout[] = {0x51};
  auto t = mining::NewTemplate(view, src ? &*src : nullptr, algo, false, payout);
  if (!t) return base::Fail(t.error());

  const auto& txs = t->Block.Txs;
  const std::string prevText = t->Block.Header.PrevBlock.String();
  std::string list = templateTransactions(*t);
  const consensus::Params& p = *s.backend().Params;
  // A reference into the template, so t->Block must not be moved away before the answer is
  // complete.
  const types::Header& h = t->Block.Header;
  const std::string& prev = prevText;
  json::Node m = json::Node::Map();
  m.Set("version", json::Node::Int(h.Version));
  m.Set("rules", json::Node::Array());
  m.Set("vbavailable", json::Node::Map());
  m.Set("vbrequired", json::Node::Int(0));
  m.Set("capabilities", json::Node::Array().Push(json::Node::String("proposal")));
  m.Set("previousblockhash", json::Node::String(prev));
  // The text goes in as it is, so templateTransactions has to produce valid JSON by itself.
  m.Set("transactions", json::Node::Raw(std::move(list)));
  m.Set("coinbaseaux", json::Node::Map().Set("flags", json::Node::String("")));
  m.Set("coinbasevalue", json::Node::Int(t->CoinbaseValue()));
  // The previous hash followed by the number of transactions without the coinbase: a block of
  // three ends in "2". The value changes with a new tip or a different count.
  m.Set("longpollid", json::Node::String(prev + std::to_string(txs.size() - 1)));
  m.Set("target", json::Node::String(targetHexBE(t->Target)));
  m.Set("mintime", json::Node::Int(t->MinTime));
  m.Set("mutable", json::Node::Array()
                       .Push(json::Node::String("time"))
                       .Push(json::Node::String("transactions"))
                       .Push(json::Node::String("prevblock")));
  m.Set("noncerange", json::Node::String("00000000ffffffff"));
  m.Set("sigoplimit", json::Node::Int(80000));
  m.Set("sizelimit", json::Node::Int(2000000));
  m.Set("weightlimit", json::Node::Int(8000000));
  m.Set("curtime", json::Node::Int(h.Time));
  m.Set("bits", json::Node::String(hex8(h.Bits)));
  m.Set("height", json::Node::Int(t->Height));
  m.Set("algo", json::Node::String(std::string(types::AlgoName(algo))));
  m.Set("chainid", json::Node::Uint(p.ChainID));
  return m;
}

base::Result<json::Node> submitblock(Server& s, const Params& params) {
  // A second argument is accepted but not read.
  if (auto st = argCount(params, 1, 2, kSubmitUsage); !st) return base::Fail(st.error());
  auto text = pString(params, 0);
  if (!text) return base::Fail(text.error());
  auto bytes = base::HexDecode(*text);
  if (!bytes) return base::Fail(newErr(-22, "Block decode failed"));
  base::Reader r(*bytes);
  auto block = types::DeserializeBlock(r);
  // Bytes left over after the block count as a decoding failure, so the hex must hold exactly one
  // block.
  if (!block || !r.Empty()) return base::Fail(newErr(-22, "Block decode failed"));
  chain::Chain& c = *s.backend().Chain;
  auto st = c.ProcessBlock(*block);
  std::optional<base::Error> err;
  // A refused block is not an RPC error: the failure is handed to bip22, which turns it into the
  // result text. Only bad arguments and undecodable data end as errors.
  if (!st) err = st.error();
  return bip22(err, block->Hash(), c);
}

base::Result<json::Node> generatetoaddress(Server& s, const Params& params) {
  if (auto st = argCount(params, 2, 4, kGenerateUsage); !st) return base::Fail(st.error());
  const consensus::Params& p = *s.backend().Params;
  if (p.Name == "mainnet") {
    return base::Fail(newErr(-32601, "generatetoaddress is only available on regtest/testnet"));
  }
  auto n = pInt(params, 0);
  if (!n) return base::Fail(n.error());
  // Zero is allowed and returns an empty array.
  if (*n < 0 || *n > 10000) return base::Fail(newErr(-8, "nblocks out of range"));
  auto addr = pString(params, 1);
  if (!addr) return base::Fail(addr.error());
  auto kh = decodeAddr(s, *addr);
  if (!kh) return base::Fail(kh.error());
  // Here -1 means that no algorithm was named; the loop then picks one for each block.
  auto algo = parseAlgo(params, 2, -1);
  if (!algo) return base::Fail(algo.error());
  // An algorithm that can't be solved directly defaults to a synthetic parent. Without a named
  // algorithm the default is direct mining. A fourth argument overrides either choice, with any
  // nonzero value meaning aux.
  bool aux = *algo >= 0 && !types::AlgoDirect(*algo);
  if (params.size() > 3) {
    auto v = pVerbosity(params, 3, 0);
    if (!v) return base::Fail(v.error());
    aux = *v != 0;
  }
  const base::Bytes script = consensus::P2PKHScript(*kh);
  chain::Chain& c = *s.backend().Chain;
  // Lets a long search stop when the node shuts down, instead of holding up the exit until the
  // nonces run out.
  const mining::Cancel cancel = [&s] { return s.Stopping(); };
  json::Node hashes = json::Node::Array();
  for (int64_t k = 0; k < *n; ++k) {
    // The choice is repeated for every block, because each accepted one changes the run of sha256d
    // blocks at the tip.
    const int a = *algo >= 0 ? *algo : defaultGenerateAlgo(c, p);
    auto h = MineBlock(c, poolOf(s), a, aux, script, cancel);
    if (!h) {
      if (h.error().Is(mining::ErrCancelled)) {
        return base::Fail(newErr(-1, "mining interrupted: node stopping"));
      }
      // The message is passed as an argument to "%s", so a percent sign in it isn't read as a
      // format. Blocks made before the failure stay submitted, although their hashes aren't
      // returned.
      return base::Fail(newErr(-1, "%s", h.error().Message()));
    }
    hashes.Push(json::Node::String(h->String()));
  }
  return hashes;
}

base::Result<json::Node> getnetworkhashps(Server& s, const Params& params) {
  if (auto st = argCount(params, 0, 3, kHashPSUsage); !st) return base::Fail(st.error());
  int64_t n = 120;
  if (!params.empty()) {
    auto v = pInt(params, 0);
    if (!v) return base::Fail(v.error());
    n = *v;
  }
  int64_t height = -1;
  int algo = -1;
  // The second argument is either an algorithm name or a height. A known name in a JSON string is
  // taken as the algorithm and the start stays at the tip; anything else must parse as a height,
  // and only then is the third argument read.
  if (params.size() > 1) {
    bool named = false;
    auto doc = json::Parse(params[1]);
    if (doc && doc->Root().IsString()) {
      if (auto id = algoByName(doc->Root().Text())) {
        algo = *id;
        named = true;
      }
    }
    if (!named) {
      auto h = pInt(params, 1);
      if (!h) return base::Fail(h.error());
      height = *h;
      auto a = parseAlgo(params, 2, -1);
      if (!a) return base::Fail(a.error());
      algo = *a;
    }
  }
  const chain::Chain& c = *s.backend().Chain;
  // Any negative height means the tip, not just -1.
  const consensus::BlockIndex* start = height < 0 ? c.Tip() : c.AtHeight(height);
  if (start == nullptr) return base::Fail(newErr(-8, "Block height out of range"));
  // Counts beyond int range ask for every block there is.
  const int count = n > INT32_MAX ? INT32_MAX : n < INT32_MIN ? 0 : static_cast<int>(n);
  if (algo >= 0) return json::Node::Double(NetworkHashPS(start, algo, count));
  double sum = 0;
  // Without an algorithm the estimates are added up, each over its own latest blocks of that
  // algorithm. One with too few blocks adds 0.
  for (int id = 0; id < types::NumAlgos; ++id) sum += NetworkHashPS(start, id, count);
  return json::Node::Double(sum);
}

}  // namespace

// The handlers are in the unnamed namespace, so other files can reach them only through this
// table. Each name used here must also be in kMethodNames.
void registerMiningMethods(MethodTable& t) {
  t.Add("getmininginfo", "getmininginfo", getmininginfo);
  t.Add("getblocktemplate", "getblocktemplate [{\"algo\":\"sha256d\"|\"scrypt\"}]", getblocktemplate);
  t.Add("submitblock", "submitblock hexdata", submitblock);
  t.Add("generatetoaddress", "generatetoaddress nblocks address [algo] [aux]: regtest/testnet CPU mining",
        generatetoaddress);
  t.Add("getnetworkhashps",
        "getnetworkhashps [nblocks=120] [height=-1|algo] [algo]: estimated hashes per second",
        getnetworkhashps);
}

}  // namespace quarlex::rpc
