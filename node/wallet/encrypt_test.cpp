// Seed encryption, unlocking, the relock timer, passphrase change, backup.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "consensus/address.h"
#include "internal/base/hex.h"
#include "node/wallet/test_util.h"

namespace quarlex::wallet {
namespace {

using namespace std::chrono_literals;
using testutil::FailingSaves;
using testutil::ModeOf;
using testutil::OpenBare;
using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;
using ::testing::HasSubstr;

// The counting seed 00 01 .. 1f sealed under "correct horse" for regtest
// (salt 10..1f, nonce a0..ab), computed once with Python's hashlib.scrypt and
// the cryptography package's AES-GCM.
const char* kSealedCt =
    "4e737cc6266817eb8f08a8f0e3673575e529ee843a1d9c4e2d906411ce627a5e505b7efc7e6ccccbe6841b5b95f1"
    "59a4";

// Must stay the plaintext sealed in kSealedCt, since the tests compare keys derived from it with
// those of the unlocked wallet.
Seed CountingSeed() {
  Seed s;
  for (int i = 0; i < 32; ++i) s.b[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  return s;
}

// Only the network member follows the argument; the ciphertext stays the one sealed for regtest.
// That lets a test present the record under another network's name.
std::string SealedFile(const std::string& network, std::vector<std::string> pubs) {
  std::string keys;
  // The first key opens with a quote and later ones with a comma, space and quote, so an empty
  // list gives an empty array.
  for (size_t i = 0; i < pubs.size(); ++i) keys += (i ? ", \"" : "\"") + pubs[i] + "\"";
  return "{\"version\": 2, \"network\": \"" + network +
         "\", \"crypted\": {\"kdf\": \"scrypt\", \"cipher\": \"aes-256-gcm\", \"n\": 32768, "
         "\"r\": 8, \"p\": 1, \"salt\": \"101112131415161718191a1b1c1d1e1f\", \"nonce\": "
         "\"a0a1a2a3a4a5a6a7a8a9aaab\", \"ct\": \"" +
         std::string(kSealedCt) + "\"}, \"next\": 1, \"pubkeys\": [" + keys + "]}";
}

std::vector<std::string> CountingPubs(uint32_t n) {
  std::vector<std::string> v;
  for (uint32_t i = 0; i < n; ++i) v.push_back(base::HexEncode(deriveKey(CountingSeed(), i).pub));
  return v;
}

TEST(Encrypt, RecordAndState) {
  TempDir dir;
  auto w = OpenBare(dir.Path());
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Encrypt("pw"));
  const std::string text = ReadText(dir / "wallet.dat");
  EXPECT_THAT(text, ::testing::Not(HasSubstr("\"seed\"")));
  // The digit counts follow from the sizes: a 16-byte salt gives 32, a 12-byte nonce 24, and 32
  // seed bytes plus the 16-byte tag give 96.
  EXPECT_TRUE(std::regex_search(
      text, std::regex("\"crypted\": \\{\n    \"kdf\": \"scrypt\",\n    \"cipher\": "
                       "\"aes-256-gcm\",\n    \"n\": 32768,\n    \"r\": 8,\n    \"p\": 1,\n    "
                       "\"salt\": \"[0-9a-f]{32}\",\n    \"nonce\": \"[0-9a-f]{24}\",\n    \"ct\": "
                       "\"[0-9a-f]{96}\"\n  \\},\n  \"next\": 0,\n  \"pubkeys\": \\[")))
      << text;
  EXPECT_EQ(ModeOf(dir / "wallet.dat"), 0600u);
  EXPECT_TRUE((*w)->IsEncrypted());
  EXPECT_TRUE((*w)->IsLocked());
  EXPECT_EQ((*w)->KeypoolSize(), 100);
  EXPECT_EQ((*w)->UnlockedUntil(), std::chrono::system_clock::time_point{});
  // Encrypt locks the wallet at once, so no pool key may still carry its private half.
  for (uint32_t i = 0; i < 100; ++i) EXPECT_FALSE(walletTestAccess::keyAt(**w, i).hasPriv);

  auto again = (*w)->Encrypt("pw");
  EXPECT_TRUE(!again && again.error().Is(ErrAlreadyEncrypted));
  // The empty passphrase is refused before the encrypted state is looked at, hence this message
  // and not the one for a wallet already encrypted.
  auto empty = (*w)->Encrypt("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "passphrase must not be empty");

  // A locked wallet hands out its pool, then runs out without changing anything.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE((*w)->NewAddress());
  const std::string full = ReadText(dir / "wallet.dat");
  auto out = (*w)->NewAddress();
  EXPECT_TRUE(!out && out.error().Is(ErrKeypoolRanOut));
  EXPECT_EQ(ReadText(dir / "wallet.dat"), full);
  EXPECT_TRUE((*w)->KeypoolRefill(0).error().Is(ErrWalletLocked));

  // After a restart the wallet is locked, and unlocking tops the pool up.
  ASSERT_TRUE((*w)->Close());
  // The first wallet is destroyed before the same directory is opened again.
  w->reset();
  auto re = OpenBare(dir.Path());
  ASSERT_TRUE(re);
  EXPECT_TRUE((*re)->IsLocked());
  ASSERT_TRUE((*re)->Unlock("pw", 60s));
  // The 100 keys from before were handed out, so unlocking derives 100 more. Index 150 lies among
  // the new ones and shows that they get private keys too.
  EXPECT_EQ((*re)->KeypoolSize(), 100);
  EXPECT_TRUE(walletTestAccess::keyAt(**re, 150).hasPriv);
  auto until = (*re)->UnlockedUntil() - std::chrono::system_clock::now();
  // The clock is read after Unlock returned, so the rest cannot exceed 60 seconds; the lower bound
  // allows 5 seconds for a slow machine.
  EXPECT_GT(until, 55s);
  EXPECT_LE(until, 60s);
  ASSERT_TRUE((*re)->Lock());
  EXPECT_TRUE((*re)->IsLocked());
  EXPECT_FALSE(walletTestAccess::keyAt(**re, 150).hasPriv);
  ASSERT_TRUE((*re)->Lock());  // locking a locked wallet
}

// Opens a record computed outside this code, so a change to the key derivation, the additional
// data or the layout of ciphertext and tag shows up here, even if sealing and opening still agree
// with each other.
TEST(Encrypt, PinnedSealedSeed) {
  TempDir dir;
  WriteText(dir / "wallet.dat", SealedFile("regtest", CountingPubs(3)));
  auto w = OpenBare(dir.Path());
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_TRUE((*w)->IsLocked());
  auto wrong = (*w)->Unlock("correct horse!", 60s);
  EXPECT_TRUE(!wrong && wrong.error().Is(ErrWrongPassphrase));
  EXPECT_TRUE((*w)->IsLocked());
  ASSERT_TRUE((*w)->Unlock("correct horse", 60s));
  EXPECT_EQ(walletTestAccess::keyAt(**w, 2).priv, deriveKey(CountingSeed(), 2).priv);
  // The file holds three keys with next at 1, which leaves two; unlocking fills the pool up to
  // 100.
  EXPECT_EQ((*w)->KeypoolSize(), 100);
}

// The passphrase is right, but the additional data now ends in testnet where the seal used
// regtest, so the tag fails and the error is the one for a wrong passphrase.
TEST(Encrypt, AnotherNetworksRecordNeverOpens) {
  TempDir dir;
  WriteText(dir / "wallet.dat", SealedFile("testnet", CountingPubs(3)));
  auto w = OpenBare(dir.Path(), testutil::Testnet());
  ASSERT_TRUE(w) << w.error().Message();
  auto s = (*w)->Unlock("correct horse", 60s);
  EXPECT_TRUE(!s && s.error().Is(ErrWrongPassphrase));
}

TEST(Encrypt, DamagedPublicKeyIsCaughtAtUnlock) {
  TempDir dir;
  auto pubs = CountingPubs(3);
  // Key 7 is a valid public key of the same seed but stands at index 2, so only the comparison
  // with the derived keys can find it.
  pubs[2] = base::HexEncode(deriveKey(CountingSeed(), 7).pub);
  WriteText(dir / "wallet.dat", SealedFile("regtest", pubs));
  auto w = OpenBare(dir.Path());
  ASSERT_TRUE(w);
  auto s = (*w)->Unlock("correct horse", 60s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "wallet: decrypted seed does not match the key pool");
  // Unlock stores the seed after the pool check has passed, so the wallet is still locked.
  EXPECT_TRUE((*w)->IsLocked());
}

TEST(Encrypt, KdfParameterRanges) {
  cryptedSeed rec{"scrypt", "", 16384, 8, 1, "00", "", ""};
  EXPECT_TRUE(kdf("x", rec));
  // 3 lies within the allowed range, so it gets past the parameter check and is stopped by the
  // power of two test, which has its own message.
  rec.n = 3;
  auto three = kdf("x", rec);
  ASSERT_FALSE(three);
  EXPECT_THAT(three.error().Message(), HasSubstr("scrypt"));
  EXPECT_NE(three.error().Message(), "wallet: unsupported KDF parameters");
  struct Case {
    const char* name;
    cryptedSeed rec;
  } bad[] = {
      {"n too large", {"scrypt", "aes-256-gcm", 2097152, 8, 1, "00", "", ""}},
      {"n too small", {"scrypt", "aes-256-gcm", 1, 8, 1, "00", "", ""}},
      {"r", {"scrypt", "aes-256-gcm", 16, 33, 1, "00", "", ""}},
      {"p", {"scrypt", "aes-256-gcm", 16, 8, 17, "00", "", ""}},
      {"kdf", {"pbkdf2", "aes-256-gcm", 16, 8, 1, "00", "", ""}},
      {"cipher", {"scrypt", "chacha", 16, 8, 1, "00", "", ""}},
  };
  // Each case breaks a single parameter and keeps the others valid. 2097152 is twice the largest
  // n, while 33 and 17 are one above the limits for r and p.
  for (const Case& c : bad) {
    auto k = kdf("x", c.rec);
    ASSERT_FALSE(k) << c.name;
    EXPECT_EQ(k.error().Message(), "wallet: unsupported KDF parameters") << c.name;
  }
  // The parameters are fine here; the salt is not hexadecimal, so decoding it fails before they
  // are looked at.
  cryptedSeed badSalt{"scrypt", "", 16, 8, 1, "zz", "", ""};
  EXPECT_FALSE(kdf("x", badSalt));
}

TEST(Encrypt, UnlockArguments) {
  TempDir dir;
  auto w = OpenBare(dir.Path());
  ASSERT_TRUE(w);
  // A valid timeout is needed to reach the encryption check, since the timeout is tested first.
  auto plain = (*w)->Unlock("pw", 10s);
  EXPECT_TRUE(!plain && plain.error().Is(ErrNotEncrypted));
  EXPECT_TRUE((*w)->Lock().error().Is(ErrNotEncrypted));
  EXPECT_TRUE((*w)->ChangePassphrase("a", "b").error().Is(ErrNotEncrypted));
  ASSERT_TRUE((*w)->Encrypt("pw"));
  for (auto t : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1),
                 std::chrono::nanoseconds(100'000'001s)}) {
    // Refused before the passphrase is tried: the wrong one is not reported.
    auto s = (*w)->Unlock("wrong", t);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "timeout must be between 1 and 100000000 seconds");
  }
  // The limit itself is allowed; the loop above used one second more.
  EXPECT_TRUE((*w)->Unlock("pw", 100'000'000s));
}

TEST(Encrypt, RelockTimer) {
  TempDir dir;
  auto w = OpenBare(dir.Path());
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Encrypt("pw"));
  ASSERT_TRUE((*w)->Unlock("pw", 300ms));
  EXPECT_FALSE((*w)->IsLocked());
  // Polls for up to 100 times 20 ms, about 2 seconds, so the test ends soon after the relock and
  // still tolerates a late timer.
  for (int i = 0; i < 100 && !(*w)->IsLocked(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE((*w)->IsLocked());
  EXPECT_EQ((*w)->UnlockedUntil(), std::chrono::system_clock::time_point{});

  // An expiry of the previous timer that arrives after a new unlock is stale.
  ASSERT_TRUE((*w)->Unlock("pw", 60s));
  const uint64_t first = walletTestAccess::timerGen(**w);
  // Unlocking an unlocked wallet arms the timer again under a new generation, which makes the
  // first one stale.
  ASSERT_TRUE((*w)->Unlock("pw", 60s));
  // The direct call plays the part of a late expiry, so the test does not depend on thread timing.
  walletTestAccess::relockExpired(**w, first);
  EXPECT_FALSE((*w)->IsLocked());
  walletTestAccess::relockExpired(**w, walletTestAccess::timerGen(**w));
  EXPECT_TRUE((*w)->IsLocked());

  // Close stops an armed timer; a wallet closed while unlocked stays so.
  ASSERT_TRUE((*w)->Unlock("pw", 200ms));
  ASSERT_TRUE((*w)->Close());
  // 400 ms is well past the 200 ms timeout, so a timer still armed after Close would have locked
  // the wallet by now.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE((*w)->IsLocked());
}

TEST(Encrypt, ChangePassphrase) {
  TempDir dir;
  auto w = OpenBare(dir.Path());
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Encrypt("old"));
  const std::string sealed = ReadText(dir / "wallet.dat");
  auto wrong = (*w)->ChangePassphrase("nope", "new");
  EXPECT_TRUE(!wrong && wrong.error().Is(ErrWrongPassphrase));
  EXPECT_EQ((*w)->ChangePassphrase("old", "").error().Message(), "passphrase must not be empty");
  {
    // Saves fail only within this block, so the later passphrase change can be stored.
    FailingSaves fail(dir / "wallet.dat");
    EXPECT_FALSE((*w)->ChangePassphrase("old", "new"));
  }
  EXPECT_EQ(ReadText(dir / "wallet.dat"), sealed);
  EXPECT_TRUE((*w)->IsLocked());
  // The old passphrase still opens the wallet, so the failed change was undone in memory as well
  // as kept out of the file.
  ASSERT_TRUE((*w)->Unlock("old", 60s));
  // Unlocked, it stays unlocked with its timer.
  const auto until = (*w)->UnlockedUntil();
  ASSERT_TRUE((*w)->ChangePassphrase("old", "new"));
  EXPECT_FALSE((*w)->IsLocked());
  EXPECT_EQ((*w)->UnlockedUntil(), until);
  ASSERT_TRUE((*w)->Lock());
  // The old passphrase must fail against the new record; the attempt leaves the wallet locked for
  // the next line.
  EXPECT_TRUE((*w)->Unlock("old", 60s).error().Is(ErrWrongPassphrase));
  EXPECT_TRUE((*w)->Unlock("new", 60s));
}

TEST(Encrypt, FailedEncryptSaveKeepsTheSeedInForce) {
  TempDir dir;
  auto w = OpenBare(dir.Path());
  ASSERT_TRUE(w);
  {
    FailingSaves fail(dir / "wallet.dat");
    EXPECT_FALSE((*w)->Encrypt("pw"));
  }
  EXPECT_FALSE((*w)->IsEncrypted());
  EXPECT_FALSE((*w)->IsLocked());
  EXPECT_THAT(ReadText(dir / "wallet.dat"), HasSubstr("\"seed\""));
  // A second attempt must succeed, which it could not if the failed one had left a record behind.
  ASSERT_TRUE((*w)->Encrypt("pw"));
}

TEST(Backup, Destinations) {
  TempDir dir, other;
  auto w = OpenBare(dir.Path());
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->NewAddress());
  // Three ways to name the same file: directly, through its directory, to which wallet.dat is
  // added, and with a /./ that normalising removes.
  for (const std::string& dest : {dir / "wallet.dat", dir.Path(), dir.Path() + "/./"}) {
    auto s = (*w)->Backup(dest);
    ASSERT_FALSE(s) << dest;
    EXPECT_EQ(s.error().Message(), "backup destination is the wallet file itself");
  }
  ASSERT_TRUE((*w)->Backup(other.Path()));
  EXPECT_EQ(ReadText(other / "wallet.dat"), ReadText(dir / "wallet.dat"));
  EXPECT_EQ(ModeOf(other / "wallet.dat"), 0600u);
  ASSERT_TRUE((*w)->Backup(other / "copy.json"));
  EXPECT_EQ(ReadText(other / "copy.json"), ReadText(dir / "wallet.dat"));
  // The parent directories do not exist, and the backup must fail instead of reporting success.
  EXPECT_FALSE((*w)->Backup(other / "missing/dir/x"));
  EXPECT_EQ((*w)->Backup("").error().Message(), "backup destination is empty");
  // The path is relative, so this looks for a leftover temporary file in the working directory
  // after the empty name.
  EXPECT_FALSE(std::filesystem::exists(".tmp"));
}

}  // namespace
}  // namespace quarlex::wallet
