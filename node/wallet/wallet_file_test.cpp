// The wallet file, derived keys, the key pool, addresses and labels.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "consensus/address.h"
#include "internal/base/hex.h"
#include "node/store/file.h"
#include "node/wallet/test_util.h"

namespace quarlex::wallet {
namespace {

using testutil::FailingSaves;
using testutil::ModeOf;
using testutil::OpenBare;
using testutil::ReadText;
using testutil::Regtest;
using testutil::TempDir;
using testutil::WriteText;
using ::testing::HasSubstr;

// The seed's bytes are 0 to 31, the same value that kCountingSeedHex spells as text, so a test can
// derive a key here and compare it with one loaded from a file built around that text.
Seed CountingSeed() {
  Seed s;
  for (int i = 0; i < 32; ++i) s.b[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  return s;
}
// SeedFile puts this text into wallet files while the expected keys come from CountingSeed, so the
// two must change together.
const char* kCountingSeedHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Gives the compressed public key at index i in the lowercase hex form that the pubkeys member of
// a wallet file uses.
std::string PubHex(uint32_t i) { return base::HexEncode(deriveKey(CountingSeed(), i).pub); }

// Keys of the seed 00 01 .. 1f, computed once with Python's hmac module and
// openssl's ec command.
TEST(DeriveKey, PinnedVectors) {
  // The last index has its top bit set, which pins that the whole unsigned 32-bit index takes part
  // in derivation.
  struct Case {
    uint32_t index;
    const char* priv;
    const char* pub;
    const char* pkh;
  } cases[] = {
      {0, "4e5872f364092a4d7d5666e78c1d028083db64b3b32579d30e6427d0e63979fb",
       "02f2d0a3614d3085606ed7a49c5c09f2456ea5fd00f08d4afb427d06f96ae89465",
       "ab5bae218e8297b4441c8d82beb548206db163eb"},
      {1, "3224d9acc526d3184779258ac8c36a1281b63f8067149229799e3d198dca92d1",
       "023dfd45c1db0cd962d4059c7e4510825e796ec5eb4ff9d1bd3535f637d6398f53",
       "23a46ba85956955087c753c137df3c6f91580e7f"},
      {0x80000000u, "cb0a0de39f08d8e1e523e36b1e98c461fbbf37b6f30164c6ba8daca83642ce70",
       "03f246815da6a1b646ec69e92141a8597f25c4eaa552bf9d0a571019c427fa35e7",
       "9e52d5c85c9c4834a947e097d9eeadd9530372df"},
  };
  for (const Case& c : cases) {
    key k = deriveKey(CountingSeed(), c.index);
    EXPECT_EQ(base::HexEncode(k.priv), c.priv) << c.index;
    EXPECT_EQ(base::HexEncode(k.pub), c.pub) << c.index;
    EXPECT_EQ(base::HexEncode(k.pkh), c.pkh) << c.index;
    EXPECT_EQ(k.idx, c.index);
    EXPECT_TRUE(k.hasPriv);
  }
}

TEST(WalletFile, NewWalletWritesSeedOnly) {
  TempDir dir;
  auto w = OpenBare(dir.Path());
  ASSERT_TRUE(w) << w.error().Message();
  const std::string path = dir / "wallet.dat";
  const std::string text = ReadText(path);
  // The match covers the whole text, so a new wallet must leave out the pubkeys, change and labels
  // members altogether, and nothing may follow the closing brace.
  EXPECT_TRUE(std::regex_match(
      text, std::regex("\\{\n  \"version\": 2,\n  \"network\": \"regtest\",\n  \"seed\": "
                       "\"[0-9a-f]{64}\",\n  \"next\": 0\n\\}")))
      << text;
  // The file holds the seed in plain text, so only its owner may read or write it.
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ((*w)->KeypoolSize(), 0);
  EXPECT_FALSE((*w)->IsEncrypted());
  EXPECT_FALSE((*w)->IsLocked());
  // Reopening keeps the seed: the same first address.
  auto a = (*w)->NewAddress();
  ASSERT_TRUE(a);
  // The first wallet is closed and destroyed before the second open, which therefore has only the
  // stored files to work from.
  ASSERT_TRUE((*w)->Close());
  w->reset();
  auto again = OpenBare(dir.Path());
  ASSERT_TRUE(again);
  EXPECT_EQ(walletTestAccess::next(**again), 1u);
  // The address handed out before the close must decode to the hash of key 0 in the reopened
  // wallet, which could not hold if opening had made a fresh seed.
  EXPECT_EQ(walletTestAccess::keyAt(**again, 0).pkh, *consensus::DecodeAddress(*a, Regtest()));
}

TEST(WalletFile, FirstAddressAndACopyOfTheFile) {
  TempDir dir, copy;
  auto w = OpenBare(dir.Path());
  ASSERT_TRUE(w);
  auto a = (*w)->NewAddress();
  ASSERT_TRUE(a);
  const std::string text = ReadText(dir / "wallet.dat");
  // The closing anchor proves that a single public key is stored and that no change or labels
  // member follows it.
  EXPECT_TRUE(std::regex_search(
      text, std::regex("\"next\": 1,\n  \"pubkeys\": \\[\n    \"0[23][0-9a-f]{64}\"\n  \\]\n\\}$")))
      << text;
  // The copy is taken while the first wallet is still open, so it shows that NewAddress has saved
  // the key by the time it returns, without waiting for Close.
  std::filesystem::copy_file(dir / "wallet.dat", copy / "wallet.dat");
  auto w2 = OpenBare(copy.Path());
  ASSERT_TRUE(w2);
  auto pkh = consensus::DecodeAddress(*a, Regtest());
  ASSERT_TRUE(pkh);
  EXPECT_TRUE((*w2)->IsMine(*pkh));
  EXPECT_EQ(walletTestAccess::keyAt(**w2, 0).pkh, *pkh);
  EXPECT_EQ((*w2)->PubKey(*pkh), (*w)->PubKey(*pkh));
  // An unknown key hash gives empty bytes, not an error.
  EXPECT_EQ((*w2)->PubKey(consensus::KeyHash{}), base::Bytes{});
}

// A file of the counting seed with the given members after "network".
std::string SeedFile(const std::string& rest, const std::string& head = "\"version\": 2, "
                                                                         "\"network\": \"regtest\"") {
  // `rest` is appended straight after the seed, so it must be empty or begin with a comma. `head`
  // can be replaced to leave out or alter the version and network.
  return "{" + head + ", \"seed\": \"" + kCountingSeedHex + "\"" + rest + "}";
}

// Builds the pubkeys member for indices 0 to n-1 with its leading comma, ready to be appended to a
// file text.
std::string Pubkeys(uint32_t n) {
  std::string s = ", \"pubkeys\": [";
  for (uint32_t i = 0; i < n; ++i) s += (i ? ", \"" : "\"") + PubHex(i) + "\"";
  return s + "]";
}

// Only the counter, the number of public keys and the network vary. With the seed encrypted, the
// keys known at load are those listed in pubkeys, which is why `npub` is set apart from `next`.
std::string CryptedFile(uint32_t next, uint32_t npub, const std::string& network = "regtest") {
  return "{\"version\": 2, \"network\": \"" + network +
         "\", \"crypted\": {\"kdf\": \"scrypt\", \"cipher\": \"aes-256-gcm\", \"n\": 32768, "
         "\"r\": 8, \"p\": 1, \"salt\": \"101112131415161718191a1b1c1d1e1f\", \"nonce\": "
         "\"a0a1a2a3a4a5a6a7a8a9aaab\", \"ct\": "
         "\"4e737cc6266817eb8f08a8f0e3673575e529ee843a1d9c4e2d906411ce627a5e505b7efc7e6ccccbe6841b"
         "5b95f159a4\"}, \"next\": " +
         std::to_string(next) + Pubkeys(npub) + "}";
}

TEST(WalletFile, LoadTable) {
  // For files that open, keys is the larger of next and the number of stored keys, and pool is
  // keys minus next. Next 5 with three stored keys derives two more, giving 5 and 0; next 2 with
  // seven stored gives 7 and 5. The encrypted file with next 4 and three keys must fail, because
  // the missing key cannot be derived while the seed is locked.
  struct Case {
    const char* name;
    std::string file;
    std::string err;  // part of the error; empty: opens
    size_t keys = 0;
    int64_t pool = 0;
  } cases[] = {
      {"next 5 with three keys derives five", SeedFile(", \"next\": 5" + Pubkeys(3)), "", 5, 0},
      {"next 2 with seven keys derives seven", SeedFile(", \"next\": 2" + Pubkeys(7)), "", 7, 5},
      {"version 1", SeedFile(", \"next\": 0", "\"version\": 1, \"network\": \"regtest\""), "", 0, 0},
      {"no version", SeedFile(", \"next\": 1", "\"network\": \"regtest\""), "", 1, 0},
      {"no network", SeedFile(", \"next\": 0", "\"version\": 2"), "", 0, 0},
      {"unknown members are ignored", SeedFile(", \"next\": 0, \"x\": [1, {}]"), "", 0, 0},
      {"version 3", SeedFile("", "\"version\": 3, \"network\": \"regtest\""),
       "has unsupported version 3"},
      {"foreign network", SeedFile("", "\"version\": 2, \"network\": \"testnet\""),
       "belongs to network \"testnet\""},
      {"bad seed", "{\"version\": 2, \"seed\": \"00ff\"}", "wallet: bad seed"},
      {"missing seed", "{\"version\": 2}", "wallet: bad seed"},
      {"truncated", SeedFile("").substr(0, 40), "wallet: corrupt "},
      {"empty", "", "wallet: corrupt "},
      {"wrong type", SeedFile(", \"next\": \"1\""), "wallet: corrupt "},
      {"negative next", SeedFile(", \"next\": -1"), "wallet: corrupt "},
      {"encrypted short of public keys", CryptedFile(4, 3),
       "wallet: encrypted wallet without its public key pool"},
      {"encrypted with a bad public key",
       "{\"version\": 2, \"crypted\": {}, \"next\": 0, \"pubkeys\": [\"02ab\"]}",
       "wallet: bad public key in pool"},
      {"encrypted", CryptedFile(1, 3), "", 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteText(dir / "wallet.dat", c.file);
    auto w = OpenBare(dir.Path());
    if (!c.err.empty()) {
      ASSERT_FALSE(w);
      EXPECT_THAT(w.error().Message(), HasSubstr(c.err));
      // A refused file must stay byte for byte as it was, so that a failed open never costs the
      // user the wallet.
      EXPECT_EQ(ReadText(dir / "wallet.dat"), c.file);
      continue;
    }
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_EQ(walletTestAccess::keyCount(**w), c.keys);
    EXPECT_EQ((*w)->KeypoolSize(), c.pool);
    // Keys still waiting in the pool count as the wallet's own too, so the loop runs over all keys
    // and not just those below next.
    for (uint32_t i = 0; i < c.keys; ++i) {
      EXPECT_TRUE((*w)->IsMine(deriveKey(CountingSeed(), i).pkh)) << i;
    }
  }
}

// The table above looks for a fragment of the message; this pins the full text, path included. The
// file has no version member, which loading accepts, so the network is the reason for the refusal.
TEST(WalletFile, ForeignNetworkMessageNamesPathAndNetwork) {
  TempDir dir;
  WriteText(dir / "wallet.dat", SeedFile("", "\"network\": \"testnet\""));
  auto w = OpenBare(dir.Path(), testutil::Mainnet());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "wallet: " + (dir / "wallet.dat") + " belongs to network \"testnet\"");
}

TEST(WalletFile, RefillAndChangeOrder) {
  TempDir dir;
  // The change indices are deliberately out of order, and no public keys are stored, so the six
  // keys below next have to come from the seed.
  WriteText(dir / "wallet.dat", SeedFile(", \"next\": 6, \"change\": [5, 1, 3]"));
  auto w = OpenBare(dir.Path());
  ASSERT_TRUE(w);
  EXPECT_TRUE((*w)->IsChange(deriveKey(CountingSeed(), 3).pkh));
  EXPECT_FALSE((*w)->IsChange(deriveKey(CountingSeed(), 2).pkh));
  // An argument of 0 selects the default target of 100 unused keys; it does not mean an empty
  // pool.
  ASSERT_TRUE((*w)->KeypoolRefill(0));
  EXPECT_EQ((*w)->KeypoolSize(), 100);
  const std::string text = ReadText(dir / "wallet.dat");
  EXPECT_THAT(text, HasSubstr("\"change\": [\n    1,\n    3,\n    5\n  ]"));
  // Seven newlines come from the opening brace, the four scalar members and the two bracket lines
  // of pubkeys. The 106 are the six used keys plus the 100 pooled ones, one per line, and the last
  // five are the change list with its three entries.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7 + 106 + 5);
  // A change key is handed out from the pool and marked.
  auto script = walletTestAccess::newChangeScript(**w);
  ASSERT_TRUE(script);
  // With next at 6, the change key must be index 6, the first unused one; taking it lowers the
  // pool to 99 without a refill.
  EXPECT_EQ(*script, consensus::P2PKHScript(deriveKey(CountingSeed(), 6).pkh));
  EXPECT_TRUE((*w)->IsChange(deriveKey(CountingSeed(), 6).pkh));
  EXPECT_EQ((*w)->KeypoolSize(), 99);
}

TEST(WalletFile, FailedSaveUndoesTheKey) {
  TempDir dir;
  auto w = OpenBare(dir.Path());
  ASSERT_TRUE(w);
  const std::string before = ReadText(dir / "wallet.dat");
  {
    // Saves to the wallet file fail while this object is in scope, so the block has to end before
    // the later NewAddress can succeed.
    FailingSaves fail(dir / "wallet.dat");
    EXPECT_FALSE((*w)->NewAddress("x"));
    // A change key goes to the key log: its failed append undoes it too.
    store::InjectWriteFaultForTest("walletkeys.dat", 3);
    EXPECT_FALSE(walletTestAccess::newChangeScript(**w));
    // The counter must return to 0 after both failures, or an index would be skipped although no
    // address was given out.
    EXPECT_EQ(walletTestAccess::next(**w), 0u);
    EXPECT_EQ(ReadText(dir / "wallet.dat"), before);
  }
  // The key stayed in the pool, unmarked, and is handed out next.
  EXPECT_EQ((*w)->KeypoolSize(), 1);
  EXPECT_FALSE((*w)->IsChange(walletTestAccess::keyAt(**w, 0).pkh));
  auto a = (*w)->NewAddress();
  ASSERT_TRUE(a);
  // The retry returns index 0, and the pool held just one key before it, so both failed attempts
  // used the same derived key.
  EXPECT_EQ(*consensus::DecodeAddress(*a, Regtest()), walletTestAccess::keyAt(**w, 0).pkh);
  // The label "x" passed to the failed call must not survive it.
  EXPECT_EQ((*w)->Labels(), std::vector<std::string>{});
}

// Change keys go to the key log beside the wallet file: a crash keeps them
// (the two files together), a clean close folds them into the wallet file,
// and a log that follows another wallet file is dropped.
TEST(WalletFile, ChangeKeysInTheKeyLog) {
  TempDir dir, crashed, other;
  auto w = OpenBare(dir.Path());
  ASSERT_TRUE(w);
  // Three keys are pooled so that the first three change scripts use the pool and the fourth finds
  // it empty.
  ASSERT_TRUE((*w)->KeypoolRefill(3));
  const std::string before = ReadText(dir / "wallet.dat");
  ASSERT_TRUE(walletTestAccess::newChangeScript(**w));
  ASSERT_TRUE(walletTestAccess::newChangeScript(**w));
  ASSERT_TRUE(walletTestAccess::newChangeScript(**w));
  ASSERT_TRUE(walletTestAccess::newChangeScript(**w));  // derived on demand
  // Four keys are now in use, yet the wallet file is unchanged, so their use is recorded in the
  // log alone.
  EXPECT_EQ(ReadText(dir / "wallet.dat"), before);
  // Copying both files while the wallet is open stands for a crash: nothing has been folded into
  // the wallet file yet.
  for (const char* f : {"wallet.dat", "walletkeys.dat"}) {
    std::filesystem::copy_file(dir / f, crashed / f);
  }
  // Another wallet's file with this wallet's log beside it.
  {
    auto o = OpenBare(other.Path());
    ASSERT_TRUE(o && (*o)->Close());
  }
  std::filesystem::copy_file(dir / "walletkeys.dat", other / "walletkeys.dat",
                             std::filesystem::copy_options::overwrite_existing);
  {
    auto c = OpenBare(crashed.Path());
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(walletTestAccess::next(**c), 4u);
    // The copied wallet file knows just the three refilled keys; the fourth must be recovered with
    // the help of the log.
    EXPECT_EQ(walletTestAccess::keyCount(**c), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
      EXPECT_TRUE((*c)->IsChange(walletTestAccess::keyAt(**w, i).pkh)) << i;
    }
  }
  {
    auto o = OpenBare(other.Path());
    ASSERT_TRUE(o);
    // Had the foreign log been applied, next would be 4 here.
    EXPECT_EQ(walletTestAccess::next(**o), 0u);
    EXPECT_EQ(walletTestAccess::keyCount(**o), 0u);
  }
  // A clean close leaves everything in the wallet file alone.
  ASSERT_TRUE((*w)->Close());
  const std::string text = ReadText(dir / "wallet.dat");
  EXPECT_THAT(text, HasSubstr("\"next\": 4,"));
  EXPECT_THAT(text, HasSubstr("\"change\": [\n    0,\n    1,\n    2,\n    3\n  ]"));
  // Removing the log before reopening proves that Close moved the four change keys into the wallet
  // file.
  std::filesystem::remove(dir / "walletkeys.dat");
  auto again = OpenBare(dir.Path());
  ASSERT_TRUE(again);
  EXPECT_EQ(walletTestAccess::next(**again), 4u);
  EXPECT_TRUE((*again)->IsChange(walletTestAccess::keyAt(**again, 3).pkh));
}

// A wallet of many stored keys opens on them and proves them against the
// seed after open: a damaged stored key gives way to the seed's, and the
// keys sign once proven.
TEST(WalletFile, ManyStoredKeysProvenAfterOpen) {
  TempDir dir;
  // Ten keys past DeferredKeys, so the wallet is large enough to take the path that checks stored
  // keys after open.
  const uint32_t n = static_cast<uint32_t>(DeferredKeys) + 10;
  const std::vector<key> keys = deriveKeys(CountingSeed(), 0, n);
  // The index lies well beyond the stored range, so this key cannot pass as the wallet's own by
  // being in the pool.
  const key stranger = deriveKey(CountingSeed(), n + 500);
  std::string pubs;
  for (uint32_t i = 0; i < n; ++i) {
    if (i > 0) pubs += ", ";
    pubs += '"';
    // The replacement at index 7 is a well-formed public key, so a format check would accept it;
    // only comparison with the seed's key 7 can expose it.
    pubs += base::HexEncode(i == 7 ? stranger.pub : keys[i].pub);
    pubs += '"';
  }
  WriteText(dir / "wallet.dat", std::string("{\"version\": 2, \"seed\": \"") + kCountingSeedHex +
                                    "\", \"next\": 3, \"pubkeys\": [" + pubs + "]}");
  auto w = OpenBare(dir.Path());
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_TRUE((*w)->IsMine(keys[7].pkh));
  EXPECT_FALSE((*w)->IsMine(stranger.pkh));
  EXPECT_TRUE((*w)->IsMine(keys[n - 1].pkh));
  EXPECT_EQ((*w)->KeypoolSize(), n - 3);
  // The sample takes the first key, the replaced one and the last, so the private keys must be
  // right across the whole stored range.
  for (uint32_t i : {0u, 7u, n - 1}) {
    const key k = walletTestAccess::keyAt(**w, i);
    EXPECT_TRUE(k.hasPriv) << i;
    EXPECT_EQ(k.priv, keys[i].priv) << i;
  }
  // The corrected key is in the file before Close is called, so the repair does not depend on a
  // clean shutdown.
  EXPECT_THAT(ReadText(dir / "wallet.dat"), HasSubstr(base::HexEncode(keys[7].pub)));
  EXPECT_TRUE((*w)->Close());
}

TEST(WalletFile, Labels) {
  TempDir dir;
  auto w = OpenBare(dir.Path());
  ASSERT_TRUE(w);
  auto a = (*w)->NewAddress("");
  auto b = (*w)->NewAddress("bills");
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*w)->Label(*a), "");
  EXPECT_EQ((*w)->Label(*b), "bills");
  // A foreign address of this network may carry a label.
  const std::string foreign =
      consensus::EncodeAddress(consensus::Hash160(base::Bytes{1, 2, 3}), Regtest());
  ASSERT_TRUE((*w)->SetLabel(foreign, "bills"));
  ASSERT_TRUE((*w)->SetLabel(*a, "alpha"));
  // Two addresses carry "bills", yet the list names it once and is sorted. An empty label counts
  // as none and is not listed.
  EXPECT_EQ((*w)->Labels(), (std::vector<std::string>{"alpha", "bills"}));
  auto by = (*w)->AddressesByLabel("bills");
  EXPECT_EQ(by.size(), 2u);
  EXPECT_TRUE(std::is_sorted(by.begin(), by.end()));
  // A label must match in full; a prefix finds nothing.
  EXPECT_EQ((*w)->AddressesByLabel("bill"), std::vector<std::string>{});
  // Setting an empty label removes the entry, so "alpha" disappears from the list.
  ASSERT_TRUE((*w)->SetLabel(*a, ""));
  EXPECT_EQ((*w)->Labels(), std::vector<std::string>{"bills"});
  EXPECT_THAT(ReadText(dir / "wallet.dat"), HasSubstr("\"labels\": {\n"));
  // Another network's address is refused with the decoder's reason.
  const std::string mainAddr =
      consensus::EncodeAddress(consensus::Hash160(base::Bytes{1}), testutil::Mainnet());
  auto s = (*w)->SetLabel(mainAddr, "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "invalid address: address: wrong network version");
  // The added "invalid address" text must still wrap the decoder's error, so callers can test for
  // the cause and not compare messages.
  EXPECT_TRUE(s.error().Is(consensus::ErrAddressVersion));
}

TEST(WalletFile, WriteFileAtomicResetsModeOfAnOldTemporary) {
  TempDir dir;
  const std::string path = dir / "f";
  // The mode given when opening a file applies only if the file is created, so a leftover
  // temporary with mode 0644 could pass that mode on to the wallet file unless the writer resets
  // it.
  WriteText(path + ".tmp", "old");
  ::chmod((path + ".tmp").c_str(), 0644);
  ASSERT_TRUE(store::WriteFileAtomic(path, base::Bytes{'h', 'i'}));
  EXPECT_EQ(ReadText(path), "hi");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

}  // namespace
}  // namespace quarlex::wallet
