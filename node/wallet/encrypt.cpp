// Encryption of the seed, unlocking, locking, passphrase change and backup.

#include <filesystem>

#include "internal/base/format.h"
#include "internal/base/hex.h"
#include "node/store/file.h"
#include "node/wallet/wallet.h"

namespace quarlex::wallet {
namespace {

const base::Error ErrEmptyPassphrase = base::Error::Fixed("passphrase must not be empty");

}  // namespace

// Builds a new record for the seed without installing it; the caller assigns it to crypted_ and
// saves. seed_ must be set, since it is read without a check, and the callers hold mu_.
base::Result<cryptedSeed> Wallet::seal(std::string_view passphrase) {
  uint8_t salt[16];
  uint8_t nonce[12];
  // Salt and nonce are drawn afresh for each record, so sealing again under the same passphrase
  // gives another key and another ciphertext.
  if (auto s = randomBytes(salt, sizeof salt); !s) return base::Fail(s.error());
  if (auto s = randomBytes(nonce, sizeof nonce); !s) return base::Fail(s.error());
  cryptedSeed rec;
  rec.kdf = "scrypt";
  rec.cipher = "aes-256-gcm";
  rec.n = SealN;
  rec.r = SealR;
  rec.p = SealP;
  rec.salt = base::HexEncode(salt);
  rec.nonce = base::HexEncode(nonce);
  // The key is derived from the record just filled in, so open later runs scrypt with the same
  // salt and costs.
  auto key = kdf(passphrase, rec);
  if (!key) return base::Fail(key.error());
  base::Bytes sealed = aesGcmSeal(*key, nonce, sealAAD(network_), seed_->b);
  rec.ct = base::HexEncode(sealed);
  return rec;
}

// Decrypts the stored record and checks it against the key pool, leaving the wallet's own state
// alone. With privs given, it also receives the private keys by index, which saves Unlock a second
// derivation.
base::Result<Seed> Wallet::open(std::string_view passphrase, std::vector<Secret<32>>* privs) {
  auto key = kdf(passphrase, *crypted_);
  if (!key) return base::Fail(key.error());
  auto nonce = base::HexDecode(crypted_->nonce);
  auto ct = base::HexDecode(crypted_->ct);
  if (!nonce || !ct || nonce->size() != 12) return base::Fail("wallet: corrupt encrypted seed");
  base::Bytes plain;
  auto opened = aesGcmOpen(*key, *nonce, sealAAD(network_), *ct, plain);
  // A failed tag does not tell a wrong passphrase from altered data or another network name, so
  // these cases share one error.
  if (!opened || plain.size() != 32) {
    Wipe(plain.data(), plain.size());
    return base::Fail(ErrWrongPassphrase);
  }
  Seed seed;
  std::copy(plain.begin(), plain.end(), seed.b.begin());
  Wipe(plain.data(), plain.size());
  if (auto s = checkPoolLocked(seed, privs); !s) return base::Fail(s.error());
  return seed;
}

// Every stored public key must be the one the seed derives: a damaged entry
// would hand out an address whose coins the wallet cannot spend.
base::Status Wallet::checkPoolLocked(const Seed& seed, std::vector<Secret<32>>* privs) const {
  if (privs != nullptr) privs->resize(byIdx_.size());
  // The keys are derived in one batch from index 0, so derived[i] belongs to index i and each
  // stored key finds its partner through idx.
  const std::vector<key> derived = deriveKeys(seed, 0, static_cast<uint32_t>(byIdx_.size()));
  for (const key& k : byIdx_) {
    const key& d = derived[k.idx];
    if (d.pub != k.pub) {
      if (privs != nullptr) privs->clear();
      return base::Fail("wallet: decrypted seed does not match the key pool");
    }
    if (privs != nullptr) std::copy(d.priv.begin(), d.priv.end(), (*privs)[k.idx].b.begin());
  }
  return base::Ok();
}

// Needs mu_ held. Public keys stay in place, so a locked wallet can still hand out addresses from
// its pool. Generation 0 makes relockExpired ignore an expiry that was already on its way when the
// timer was disarmed.
void Wallet::lockLocked() {
  if (seed_) seed_.reset();  // Secret wipes itself
  for (key& k : byIdx_) {
    if (k.hasPriv) k.dropPriv();
  }
  until_ = {};
  timer_.Disarm();
  timerGen_ = 0;
}

void Wallet::relockExpired(uint64_t generation) {
  std::lock_guard lk(mu_);
  // A later Unlock re-armed the timer: this expiry is stale.
  if (generation == 0 || generation != timerGen_) return;
  if (crypted_) lockLocked();
}

base::Status Wallet::Encrypt(std::string_view passphrase) {
  if (passphrase.empty()) return base::Fail(ErrEmptyPassphrase);
  awaitKeys();
  std::lock_guard lk(mu_);
  if (crypted_) return base::Fail(ErrAlreadyEncrypted);
  if (!seed_) return base::Fail(ErrWalletLocked);
  // The pool is filled while the seed is still at hand, because a locked wallet cannot derive
  // further keys.
  fillPoolLocked(poolSize_);
  auto rec = seal(passphrase);
  if (!rec) return base::Fail(rec.error());
  crypted_ = std::move(*rec);
  // If the save fails, the record is dropped again and the wallet goes on unencrypted with its
  // seed. Locking comes last, once the record is stored.
  if (auto s = save(); !s) {
    crypted_.reset();
    return base::Fail(s.error());
  }
  lockLocked();
  return base::Ok();
}

base::Status Wallet::Unlock(std::string_view passphrase, std::chrono::nanoseconds timeout) {
  // The range is checked before the passphrase is tried. The upper limit also keeps the deadline
  // arithmetic in range: 100000000 seconds are 1e17 nanoseconds, well within 64 bits.
  if (timeout <= std::chrono::nanoseconds::zero() ||
      timeout > std::chrono::seconds(MaxUnlockSeconds)) {
    return base::Fail(base::Errorf("timeout must be between 1 and %d seconds", MaxUnlockSeconds));
  }
  std::lock_guard lk(mu_);
  if (!crypted_) return base::Fail(ErrNotEncrypted);
  std::vector<Secret<32>> privs;
  auto seed = open(passphrase, &privs);
  if (!seed) return base::Fail(seed.error());
  // Nothing has changed up to here, so a wrong passphrase leaves an already unlocked wallet open
  // with its timer running.
  seed_ = *seed;
  for (key& k : byIdx_) {
    std::copy(privs[k.idx].b.begin(), privs[k.idx].b.end(), k.priv.begin());
    k.hasPriv = true;
  }
  // Counts the keys not yet handed out: with 100 keys, next_ at 100 and a pool size of 100 the
  // difference is 0, so new keys are derived and saved.
  if (static_cast<int64_t>(byIdx_.size()) - next_ < poolSize_) {
    fillPoolLocked(poolSize_);
    if (auto s = save(); !s) {
      lockLocked();
      return base::Fail(s.error());
    }
  }
  // The wall clock time is for reporting. The timer runs on the steady clock, so setting the
  // system time does not move the relock.
  until_ = std::chrono::system_clock::now() +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);
  timerGen_ = timer_.Arm(std::chrono::steady_clock::now() + timeout);
  return base::Ok();
}

base::Status Wallet::Lock() {
  std::lock_guard lk(mu_);
  if (!crypted_) return base::Fail(ErrNotEncrypted);
  lockLocked();
  return base::Ok();
}

base::Status Wallet::ChangePassphrase(std::string_view oldPass, std::string_view newPass) {
  if (newPass.empty()) return base::Fail(ErrEmptyPassphrase);
  std::lock_guard lk(mu_);
  if (!crypted_) return base::Fail(ErrNotEncrypted);
  auto seed = open(oldPass);
  if (!seed) return base::Fail(seed.error());
  // seal reads seed_, so a locked wallet gets its seed for the length of this call and is locked
  // again on each way out. An unlocked one keeps its deadline and timer.
  const bool wasLocked = !seed_;
  seed_ = *seed;
  auto rec = seal(newPass);
  if (!rec) {
    if (wasLocked) lockLocked();
    return base::Fail(rec.error());
  }
  cryptedSeed old = *crypted_;
  crypted_ = std::move(*rec);
  auto saved = save();
  // After a failed save the old record returns, so the old passphrase stays in force in memory.
  if (!saved) crypted_ = std::move(old);
  if (wasLocked) lockLocked();
  return saved;
}

bool Wallet::IsEncrypted() const {
  std::lock_guard lk(mu_);
  return crypted_.has_value();
}

bool Wallet::IsLocked() const {
  std::lock_guard lk(mu_);
  return !seed_.has_value();
}

std::chrono::system_clock::time_point Wallet::UnlockedUntil() const {
  std::lock_guard lk(mu_);
  if (!crypted_ || !seed_) return {};
  return until_;
}

base::Status Wallet::Backup(const std::string& destination) {
  namespace fs = std::filesystem;
  // An empty name would leave the copy's temporary file in the working
  // directory and then fail.
  if (destination.empty()) return base::Fail("backup destination is empty");
  std::string dest = destination;
  std::error_code ec;
  if (fs::is_directory(dest, ec)) dest = store::JoinPath(dest, "wallet.dat");
  // Normalising makes spellings such as /w/./wallet.dat and /w/wallet.dat compare equal. Links
  // need the equivalent check below, which is made only if the destination exists.
  const fs::path a = fs::absolute(dest, ec).lexically_normal();
  const fs::path b = fs::absolute(path_, ec).lexically_normal();
  bool same = a == b;
  if (!same && fs::exists(dest, ec)) same = fs::equivalent(dest, path_, ec);
  if (same) return base::Fail("backup destination is the wallet file itself");
  awaitKeys();
  std::lock_guard lk(mu_);
  // The copy must hold the keys handed out since the last whole save.
  if (keyRecs_ > 0) {
    if (auto st = save(); !st) return st;
  }
  // Reading under mu_ keeps methods that take the same lock from changing the wallet in the
  // meantime.
  auto bytes = store::ReadFile(path_);
  if (!bytes) return base::Fail(bytes.error());
  auto s = store::WriteFileAtomic(dest, *bytes);
  // The bytes can contain an unencrypted seed, so they are wiped whether or not the write
  // succeeded.
  Wipe(bytes->data(), bytes->size());
  return s;
}

}  // namespace quarlex::wallet
