// Writes the seed corpora of the fuzz targets, made by the project's own
// encoders: fuzz_seeds DIR fills DIR/<target>/ for every target whose seeds
// are not kept in the source tree. `make fuzz` runs it before the fuzzers.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "consensus/monero_synthetic.h"
#include "consensus/params.h"
#include "core/types/algo.h"
#include "explorer/blockrec.h"
#include "internal/base/bytes.h"
#include "internal/base/hex.h"
#include "internal/json/json.h"
#include "node/chain/chain.h"
#include "node/chain/logger.h"
#include "node/mining/fake_parent.h"
#include "node/p2p/server.h"
#include "node/store/block_store.h"
#include "node/store/tx_index.h"
#include "node/wallet/codec.h"
#include "walletui/amount.h"

namespace {

using namespace quarlex;
namespace fs = std::filesystem;

// Builds small sample inputs and writes each one below the directory that main stores in root,
// which must be set before the first Put. main runs the builders in turn; each hands its bytes to
// Put with a target and a file name. Some samples are spelled out as text and others come from
// encoders, while the ban list and store files are read back after a real server or store has
// written them in a scratch directory.
std::string root;

void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_seeds: %s\n", what.c_str());
  std::exit(1);
}

// Replaces a file of the same name. A stream whose open failed stays failed, so the one test after
// the write covers both steps.
void Put(const std::string& target, const std::string& name, std::string_view bytes) {
  fs::create_directories(root + "/" + target);
  std::ofstream f(root + "/" + target + "/" + name, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) Fail("cannot write " + target + "/" + name);
}
void Put(const std::string& target, const std::string& name, base::ByteView bytes) {
  Put(target, name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A file that cannot be opened reads as an empty string, without an error.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct Quiet : chain::Logger {
  void Print(std::string_view) override {}
};

// Built on the first call and kept until the program ends, so P2PFiles can hand out its address.
const consensus::Params& Regtest() {
  static const consensus::Params p = consensus::RegTestParams();
  return p;
}

// Elements are spliced in as raw JSON text, so a string must bring its own quotes, and 1e400 keeps
// its spelling although it is beyond the range of a double.
std::string Array(std::initializer_list<std::string_view> raw) {
  json::Writer w;
  w.StartArray();
  for (auto r : raw) w.Raw(r);
  w.EndArray();
  return w.Take();
}

void RPC() {
  Put("rpc_params", "texts", Array({"\"abc\"", "null", "\"\""}));
  Put("rpc_params", "integers", Array({"5", "\"-5\"", "9223372036854775807", "1e3", "5.0"}));
  // With eight decimals, 21024000.99999999 is 2102400099999999 units, exactly the upper bound that
  // the rpc_params target allows an amount.
  Put("rpc_params", "amounts", Array({"0.1", "\"0.1\"", "21024000.99999999", "1e-8", "1e400"}));
  Put("rpc_params", "algos", Array({"\"sha256d\"", "\" RandomX \"", "7", "true"}));
  std::string hash;
  json::AppendQuoted(hash, Regtest().GenesisHash.String());
  Put("rpc_params", "hash", Array({hash, "{\"a\":1}"}));
  Put("rpc_params", "object", "{\"algo\":\"scrypt\"}");

  json::Writer w;
  w.StartObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("method");
  w.String("getblockcount");
  w.Key("params");
  w.Raw(Array({"1e400"}));
  w.Key("id");
  w.Raw("1e999");
  w.EndObject();
  const std::string one = w.Take();
  Put("rpc_request", "one", one);
  // The batch mixes a full request, one with no jsonrpc member, and a bare 7 that is not an
  // object.
  Put("rpc_request", "batch", "[" + one + ",{\"method\":\"help\",\"params\":[],\"id\":\"x\"},7]");
}

void HTTP() {
  Put("http", "get", std::string_view("GET /a?b=c HTTP/1.1\r\nHost: x\r\n\r\n"));
  Put("http", "post", std::string_view("POST / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic dTpw\r\n"
                                       "Content-Length: 5\r\n\r\nhello"));
  Put("http", "chunked", std::string_view("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                          "5\r\nhello\r\n0\r\n\r\n"));
  Put("http", "pipelined", std::string_view("GET / HTTP/1.1\r\n\r\nGET /close HTTP/1.0\r\nX-Close: 1\r\n\r\n"));
  Put("http", "continue", std::string_view("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi"));
}

void Conf() {
  // Covers a # inside a value, keys with leading dashes, a key with a section prefix inside
  // another section, and an empty section name.
  Put("conf", "sections", std::string_view("# comment\nrpcuser = u\nrpcpassword=a#b\n-txindex\n[test]\nport=1\n"
                                           "main.port=2\n[regtest]\nconnect=a:1,b:2\n\r\n[]\n--prune=550\n"));
  Put("conf", "bad", std::string_view("[main\n=1\nnosuchkey=1\n"));
}

types::Tx Coinbase() { return Regtest().Genesis.Txs.at(0); }

void Wallet() {
  wallet::fileData d;
  d.version = 1;
  d.network = "regtest";
  d.seed = std::string(64, 'a');
  d.next = 3;
  d.pubkeys = {std::string(66, '0'), std::string(66, '1')};
  d.change = {1};
  d.labels = {{"addr", "label \"q\""}};
  Put("wallet", "plain", wallet::encodeFile(d));
  wallet::cryptedSeed c;
  c.kdf = "scrypt";
  c.cipher = "aes-256-gcm";
  c.n = 16384;
  c.r = 8;
  c.p = 1;
  // Counted as hex digits, the salt is 16 bytes, the nonce 12 and the ciphertext 48: the 32 bytes
  // of the seed above plus the 16-byte GCM tag.
  c.salt = std::string(32, 'b');
  c.nonce = std::string(24, 'c');
  c.ct = std::string(96, 'd');
  d.seed.clear();
  d.crypted = c;
  Put("wallet", "crypted", wallet::encodeFile(d));

  wallet::histRec tx;
  tx.k = "tx";
  tx.raw = base::HexEncode(Coinbase().Bytes());
  tx.b = std::string(64, 'e');
  tx.h = 5;
  tx.bt = 1797379200;
  tx.rt = 1797379100;
  tx.me = true;
  wallet::histRec tip;
  tip.k = "tip";
  tip.b = std::string(64, 'f');
  tip.h = 5;
  // The wallet target splits its input at newlines and frames each line as a record, so this seed
  // becomes a log of two.
  Put("wallet", "log", wallet::encodeRec(tx) + "\n" + wallet::encodeRec(tip));
  tx.b.clear();
  tx.h = 0;
  Put("wallet", "unconfirmed", wallet::encodeRec(tx));
}

void Explorer() {
  explorer::BlockRec a;
  a.Height = 0;
  a.Hash = std::string(64, '1');
  a.Time = 1797379200;
  a.Algo = "sha256d";
  a.Size = 200;
  a.Difficulty = 1.5;
  explorer::TxRec cb;
  cb.ID = std::string(64, '2');
  cb.Coinbase = true;
  cb.Size = 100;
  cb.Outs = {explorer::IO{"maddr", 5000000000, "", 0, "pubkeyhash"}};
  a.Txs = {cb};
  // Starts as a copy of a, so what must differ is set again: the hash, the link to a through Prev
  // and, further down, the ID of the copied coinbase.
  explorer::BlockRec b = a;
  b.Height = 1;
  b.Hash = std::string(64, '3');
  b.Prev = a.Hash;
  b.Aux = true;
  b.Tag = "parent";
  b.ParentH = 7;
  b.ParentHash = std::string(64, '4');
  explorer::TxRec spend;
  spend.ID = std::string(64, '5');
  spend.Size = 150;
  // Spends output 0 of the coinbase in a: 5000000000 in and 4900000000 out leave 100000000 as the
  // fee.
  spend.Ins = {explorer::IO{"maddr", 5000000000, cb.ID, 0, ""}};
  spend.Outs = {explorer::IO{"other", 4900000000, "", 0, "pubkeyhash"}};
  b.Txs[0].ID = std::string(64, '6');
  b.Txs.push_back(spend);
  auto ea = explorer::EncodeBlockRec(a), eb = explorer::EncodeBlockRec(b);
  if (!ea || !eb) Fail("block record");
  Put("explorer", "one", *ea);
  Put("explorer", "chain", *ea + "\n" + *eb);
}

void Parents() {
  const types::Hash blockHash = Regtest().GenesisHash;
  for (int algo : {types::AlgoSha256d, types::AlgoKawpow}) {
    auto p = mining::FakeParentAuxPow(algo, Regtest().PowLimit.at(algo), "seed", 1, 1000, blockHash);
    if (!p) Fail("parent of " + std::to_string(algo) + ": " + p.error().Message());
    // The parents target takes the first 32 bytes as the block hash and the rest as the proof, so
    // this must be the hash the proof was made for.
    base::Bytes in(blockHash.begin(), blockHash.end());
    base::Bytes proof = p->Bytes();
    in.insert(in.end(), proof.begin(), proof.end());
    Put("parents", std::string(types::AlgoParentFormat(algo).String()), in);
  }
  // The Monero parent as the synthetic builder makes it: the link is right,
  // the proof of work is never looked at by the fuzzer.
  types::Block b = Regtest().Genesis;
  // Algorithm and flag are set before the hash is taken: the proof is built for h, and h also
  // leads the input.
  b.Header.SetAlgo(types::AlgoRandomx);
  b.Header.Version |= types::AuxPowFlag;
  const types::Hash h = b.Hash();
  const types::AuxPow p = consensus::BuildMoneroAuxPow(3000, b.Header.Time, 7, "seed", h,
                                                       consensus::RegtestRandomXSeed());
  base::Bytes in(h.begin(), h.end());
  base::Bytes proof = p.Bytes();
  in.insert(in.end(), proof.begin(), proof.end());
  Put("parents", "monero", in);
}

void P2PFiles(const std::string& tmp) {
  const std::string dir = tmp + "/p2p";
  fs::create_directories(dir);
  chain::Options copt;
  copt.NoSync = true;
  // Declared outside the inner scope because the server is given a bare pointer to the chain,
  // which has to outlive it.
  auto ch = chain::Chain::OpenWithOptions(tmp + "/chain", Regtest(), std::make_shared<Quiet>(), copt);
  if (!ch) Fail("chain: " + ch.error().Message());
  {
    p2p::Config c;
    c.Params = &Regtest();
    c.DataDir = dir;
    c.NoDNSSeed = true;
    c.BanLoopback = true;
    c.Log = std::make_shared<Quiet>();
    c.Now = [] { return int64_t{1'790'000'000}; };
    auto s = p2p::Server::New(ch->get(), nullptr, std::move(c));
    for (const char* a : {"1.2.3.4", "::ffff:5.6.7.8", "2001:db8::1", "127.0.0.1"}) {
      if (!s->Ban(a, std::chrono::hours(24 * 365 * 30))) Fail(std::string("ban ") + a);
    }
    s->Stop();
  }
  Put("p2p_files", "bans", "\x01" + Slurp(dir + "/banlist.json"));
  // The address book in the form the server writes.
  Put("p2p_files", "peers",
      std::string_view("\x00{\n \"version\": 1,\n \"addrs\": [\n  {\n   \"addr\": \"1.2.3.4:7740\",\n"
                       "   \"services\": 1,\n   \"seen\": 1799999000,\n   \"ok\": 1799999000,\n   \"tries\": 2\n"
                       "  },\n  {\n   \"addr\": \"[2001:db8::2]:27740\",\n   \"services\": 0,\n"
                       "   \"seen\": 1799990000\n  }\n ]\n}",
                       185));
}

void StoreFiles(const std::string& tmp) {
  // Block store and transaction index share this directory; both are closed before their files are
  // read back.
  const std::string dir = tmp + "/store";
  const types::Block& g = Regtest().Genesis;
  {
    store::Options opt;
    opt.NoSync = true;
    auto s = store::OpenBlockStoreOpts(dir, opt);
    if (!s) Fail("block store: " + s.error().Message());
    store::BlockMeta tmpl;
    tmpl.Height = 0;
    if (!(*s)->PutBlock(g, tmpl)) Fail("put block");
    const base::Bytes undo = {0, 0, 0, 0};
    if (!(*s)->PutUndo(g.Hash(), undo)) Fail("put undo");
    (void)(*s)->Close();
    auto x = store::OpenTxIndex(dir);
    if (!x) Fail("tx index");
    if (!(*x)->AddBlock(g, g.Bytes())) Fail("index block");
    (void)(*x)->Close();
  }
  const std::string log = Slurp(dir + "/blockindex.dat");
  // This is the mode byte of the store_files target: 2 selects the block store with checksum
  // fixing, 3 below the transaction index with it.
  std::string in = "\x02";
  // The log length as 16 bits, low byte first: 300 would become 0x2c 0x01. The target uses it to
  // find where the data file starts.
  in.push_back(static_cast<char>(log.size() & 0xff));
  in.push_back(static_cast<char>(log.size() >> 8));
  Put("store_files", "store", in + log + Slurp(dir + "/blocks/blk00000.dat"));
  Put("store_files", "txindex", "\x03" + Slurp(dir + "/txindex.dat"));
}

void WalletUIAddrs() {
  Put("walletui_addrs", "two", walletui::addrBook::fileBytes({{"mAddr1", 1797379200}, {"mAddr2", 1797379300}}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) Fail("usage: fuzz_seeds DIR");
  root = argv[1];
  const std::string tmp = root + "/.tmp";
  // Fail exits without cleaning up, so an earlier run may have left its scratch files here.
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  RPC();
  HTTP();
  Conf();
  Wallet();
  Explorer();
  Parents();
  P2PFiles(tmp);
  StoreFiles(tmp);
  WalletUIAddrs();
  fs::remove_all(tmp);
  return 0;
}
