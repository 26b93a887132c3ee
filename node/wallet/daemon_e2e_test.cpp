// The wallet in a running quarlexd: created owner-only on first start, the
// same seed after a restart, none with -nowallet, and a bad file stops the
// start without being touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "consensus/params.h"
#include "consensus/script.h"
#include "internal/base/bytes.h"
#include "internal/base/hex.h"
#include "internal/testproc/testproc.h"
#include "node/chain/chain.h"
#include "node/chain/testutil/miner.h"
#include "node/wallet/keys.h"

namespace quarlex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string bin = QUARLEXD_PATH;

// Returns the 64 lower-case hex digits of the seed member, or an empty string if the text has
// none. The pattern expects one space after the colon, as in the pretty-printed wallet file.
std::string seedOf(const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("\"seed\": \"([0-9a-f]{64})\""))) return "";
  return m[1];
}

// The daemon must end with exit code 0 within 60 seconds of SIGTERM. A failed ASSERT_TRUE leaves
// this helper only, so the calling test carries on.
void stop(testproc::Process& p) {
  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait(60s), 0) << p.Stderr();
}

// Run 0 creates the wallet and run 1 must find it again on the same data directory; a wallet
// created anew would show another seed.
TEST(WalletDaemon, CreatedOnceAndKept) {
  testproc::TempDir dir;
  const std::string data = dir / "data";
  const std::string file = data + "/wallet.dat";
  std::string seed;
  for (int run = 0; run < 2; ++run) {
    auto p = testproc::StartDaemon(bin, data, {"-norpc", "-listen=false"});
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(fs::exists(data + "/wallettx.dat"));
    const std::string now = seedOf(testproc::ReadAll(file));
    ASSERT_FALSE(now.empty());
    if (run == 0) seed = now;
    EXPECT_EQ(now, seed);
    stop(**p);
  }
}

TEST(WalletDaemon, NoWalletCreatesNone) {
  testproc::TempDir dir;
  const std::string data = dir / "data";
  auto p = testproc::StartDaemon(bin, data, {"-norpc", "-listen=false", "-nowallet"});
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_FALSE(fs::exists(data + "/wallet.dat"));
  EXPECT_FALSE(fs::exists(data + "/wallettx.dat"));
  stop(**p);
}

TEST(WalletDaemon, BadWalletFileFailsTheStart) {
  testproc::TempDir dir;
  const std::string data = dir / "data";
  fs::create_directories(data);
  // Well-formed JSON with a version the daemon refuses, so the start fails on the version and not
  // on parsing.
  const std::string text = "{\"version\": 9, \"network\": \"regtest\"}";
  {
    std::FILE* f = std::fopen((data + "/wallet.dat").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  // The process is spawned directly because it is expected to exit by itself. HOME and
  // XDG_CONFIG_HOME point into the temporary directory, away from the settings of the user who
  // runs the test.
  testproc::SpawnOptions o;
  o.env = {{"XDG_CONFIG_HOME", dir / "cfg"}, {"HOME", dir / "home"}};
  auto p = testproc::Process::Spawn(bin, {"-regtest", "-norpc", "-listen=false", "-datadir", data}, o);
  ASSERT_TRUE(p.has_value());
  auto code = (*p)->Wait(60s);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_NE((*p)->Stderr().find("has unsupported version 9"), std::string::npos) << (*p)->Stderr();
  EXPECT_EQ(testproc::ReadAll(data + "/wallet.dat"), text);
}

// The payloads of a history log's frames, in order.
std::vector<std::string> payloads(const std::string& file) {
  std::vector<std::string> out;
  size_t off = 0;
  while (off + 8 <= file.size()) {
    // A frame is an 8-byte header followed by the payload, and the first four header bytes hold
    // the payload length in little-endian order. A 10-byte payload thus moves off by 18. The other
    // four bytes are skipped unchecked.
    const uint32_t len = base::LoadLE32(reinterpret_cast<const uint8_t*>(file.data()) + off);
    // A length that runs past the end of the file ends the walk, so an incomplete last frame is
    // left out.
    if (off + 8 + len > file.size()) break;
    out.push_back(file.substr(off + 8, len));
    off += 8 + len;
  }
  return out;
}

TEST(WalletDaemon, HistoryFollowsAMinedChainAndLosesATornTail) {
  testproc::TempDir dir;
  const std::string data = dir / "data";
  fs::create_directories(data);
  // A wallet whose key 0 is known, and a chain that pays it now and then.
  wallet::Seed seed;
  for (size_t i = 0; i < 32; ++i) seed.b[i] = static_cast<uint8_t>(i);
  {
    std::FILE* f = std::fopen((data + "/wallet.dat").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(("{\"version\": 2, \"network\": \"regtest\", \"seed\": \"" +
                base::HexEncode(seed.b) + "\", \"next\": 1}")
                   .c_str(),
               f);
    std::fclose(f);
  }
  const base::Bytes mine = consensus::P2PKHScript(wallet::deriveKey(seed, 0).pkh);
  const consensus::Params params = consensus::RegTestParams();
  types::Hash tip;
  {
    auto c = chain::Chain::OpenWithOptions(data + "/chain", params, nullptr, {});
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    chain::testutil::Miner miner(params);
    types::Hash prev = params.GenesisHash;
    for (int h = 1; h <= 25; ++h) {
      types::Block b = miner.Mine(prev);
      // Heights 5, 10, 15, 20 and 25 pay the wallet, which gives the five transaction records
      // counted below. Changing the output changes the transaction's hash, so the block has to be
      // ground again before it is processed.
      if (h % 5 == 0) {
        b.Txs[0].Outputs[0].ScriptPubKey = mine;
        miner.Regrind(b);
      }
      ASSERT_TRUE((*c)->ProcessBlock(b));
      prev = b.Hash();
    }
    tip = prev;
    // The chain is closed here because the daemon opens the same directory next.
    ASSERT_TRUE((*c)->Close());
  }
  const std::string log = data + "/wallettx.dat";
  auto p = testproc::StartDaemon(bin, data, {"-norpc", "-listen=false"});
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  stop(**p);
  const std::string file = testproc::ReadAll(log);
  auto recs = payloads(file);
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back(), "{\"k\":\"tip\",\"b\":\"" + base::HexEncode(tip) + "\",\"h\":25}");
  int txs = 0;
  // rfind with position 0 can match only at the start of the text, so this counts the records that
  // begin as transactions.
  for (const auto& r : recs) txs += r.rfind("{\"k\":\"tx\"", 0) == 0 ? 1 : 0;
  EXPECT_EQ(txs, 5);
  // A torn append while the node is down is cut at the next start.
  {
    std::FILE* f = std::fopen(log.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    // Six bytes are fewer than the 8-byte frame header, so the append is torn inside the header
    // itself; its length field would announce 64 bytes.
    std::fwrite("\x40\x00\x00\x00\x01\x02", 1, 6, f);
    std::fclose(f);
  }
  auto again = testproc::StartDaemon(bin, data, {"-norpc", "-listen=false"});
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  stop(**again);
  // Equality with the earlier bytes shows both that the tail was cut and that the restart added no
  // record of its own.
  EXPECT_EQ(testproc::ReadAll(log), file);
}

}  // namespace
}  // namespace quarlex
