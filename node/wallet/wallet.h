#pragma once
// The node wallet: one 32-byte seed from which every key is derived by
// index, a key pool of keys derived ahead, labels, an optional encryption of
// the seed under a passphrase, a history log that follows the chain and the
// memory pool, and the spending of the wallet's coins.
//
// Files in the wallet's directory: "wallet.dat" (JSON, rewritten whole and
// atomically), "walletkeys.dat" (an append-only log of the change keys handed
// out since the last whole rewrite, folded back in at a clean close) and
// "wallettx.dat" (the history log).
//
// The wallet keeps its own coins: the outputs paying it that no confirmed
// history transaction spends, looked up in the unspent-output set one by
// one, so that a payment does not walk the whole set. Coins that its own
// pending payments spend stay with those payments while they can confirm.
//
// Locks, in this order: the send lock, the wallet lock, then the chain's or
// the memory pool's. The wallet never holds its lock while it calls the
// pool's Accept (whose hook re-enters the wallet) or walks the unspent-output
// set. The relock timer runs on a thread of its own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "consensus/block_index.h"
#include "consensus/params.h"
#include "core/types/block.h"
#include "core/types/hash.h"
#include "core/types/tx.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "node/chain/listener.h"
#include "node/chain/logger.h"
#include "node/store/file.h"
#include "node/store/utxo.h"
#include "node/wallet/crypt.h"
#include "node/wallet/errors.h"
#include "node/wallet/history.h"
#include "node/wallet/keys.h"
#include "node/wallet/secret.h"
#include "node/wallet/timer.h"

namespace quarlex::wallet {

// What the wallet reads of the chain. All read-only; the chain manager
// provides it (ChainViewOf).
class ChainView {
 public:
  virtual ~ChainView() = default;
  // The main-chain block at that height, or none.
  virtual const consensus::BlockIndex* AtHeight(int64_t height) const = 0;
  virtual base::Result<types::Block> GetBlock(const types::Hash& hash) const = 0;
  virtual int64_t Height() const = 0;
  virtual bool InMainChain(const types::Hash& hash) const = 0;
  virtual const consensus::Params& Params() const = 0;
  virtual const store::UtxoSet& Utxo() const = 0;
  // Highest height whose block data is pruned; -1 when nothing is.
  virtual int64_t PruneHeight() const { return -1; }
};

// A chain view that also delivers chain events.
class Subscriber : public ChainView {
 public:
  virtual void Subscribe(chain::Listener* l) = 0;
};

template <class C>
class ChainViewOf final : public Subscriber {
 public:
  explicit ChainViewOf(C& c) : c_(c) {}
  const consensus::BlockIndex* AtHeight(int64_t height) const override {
    return c_.AtHeight(height);
  }
  base::Result<types::Block> GetBlock(const types::Hash& hash) const override {
    return c_.GetBlock(hash);
  }
  int64_t Height() const override { return c_.Height(); }
  bool InMainChain(const types::Hash& hash) const override { return c_.InMainChain(hash); }
  const consensus::Params& Params() const override { return c_.Params(); }
  const store::UtxoSet& Utxo() const override { return c_.Utxo(); }
  int64_t PruneHeight() const override { return c_.PruneHeight(); }
  void Subscribe(chain::Listener* l) override { c_.Subscribe(l); }

 private:
  C& c_;
};

// What the wallet needs of the memory pool.
class Pool {
 public:
  virtual ~Pool() = default;
  // Submits the transaction; only the pool's error is kept.
  virtual base::Status Accept(const types::Tx& tx) = 0;
  virtual std::shared_ptr<const types::Tx> Get(const types::Hash& id) const = 0;
  // Whether a pool transaction spends the outpoint.
  virtual bool IsSpent(const types::OutPoint& o) const = 0;
};

template <class P>
class PoolOf final : public Pool {
 public:
  explicit PoolOf(P& p) : p_(p) {}
  base::Status Accept(const types::Tx& tx) override {
    auto r = p_.Accept(tx);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }
  std::shared_ptr<const types::Tx> Get(const types::Hash& id) const override { return p_.Get(id); }
  bool IsSpent(const types::OutPoint& o) const override { return p_.IsSpent(o); }

 private:
  P& p_;
};

// Largest amount: for one payment and for the sum of a payment's outputs.
inline constexpr int64_t MaxAmount = 2'102'400'000'000'000;
// Smallest payment and smallest change output.
inline constexpr int64_t DustLimit = 546;
inline constexpr size_t MaxRecipients = 1000;
inline constexpr int64_t MinFee = 1000;
// Longest unlock.
inline constexpr int64_t MaxUnlockSeconds = 100'000'000;
inline constexpr int DefaultPoolSize = 100;
// A key log longer than this is folded into the wallet file at open.
inline constexpr int64_t MaxKeyLogRecords = 1000;
// An unencrypted wallet with at least this many stored keys proves them
// against its seed after open instead of before.
inline constexpr uint64_t DeferredKeys = 2048;

// A spendable (or immature) output of the wallet.
struct Unspent {
  types::OutPoint OutPoint;
  std::string Address;
  int64_t Value = 0;
  int64_t Confirmations = 0;  // 0 for trusted change
  bool Coinbase = false;
  bool Spendable = false;
  base::Bytes Script;
};

struct Payment {
  std::string Address;
  int64_t Amount = 0;
};

// One line of a transaction's view.
struct Detail {
  std::string Address;  // empty for scripts other than P2PKH
  std::string Category;
  int64_t Amount = 0;
  int64_t Vout = 0;
  int64_t Fee = 0;
  std::string Label;
};

// A history transaction as the wallet sees it.
struct TxInfo {
  types::Hash ID{};
  std::shared_ptr<const types::Tx> Tx;
  int64_t Confirmations = 0;
  types::Hash BlockHash{};
  int64_t BlockHeight = 0;
  int64_t BlockTime = 0;
  int64_t Received = 0;
  bool Coinbase = false;
  bool Trusted = false;
  int64_t Amount = 0;  // net effect on the wallet, fee not included
  int64_t Fee = 0;     // minus the fee when the wallet paid from its outputs
  std::vector<Detail> Details;
};

struct Entry {
  wallet::Detail Detail;
  std::shared_ptr<const TxInfo> Info;
};

// A payment built and signed but not sent.
struct CreatedTx {
  types::Tx Tx;
  int64_t Fee = 0;
};

class Wallet final {
 public:
  // Opens (or creates) the wallet in dir, catches up with the chain and
  // offers its own pending transactions to the pool. pool may be null (no
  // sending, no resubmission). A null logger means the standard logger.
  static base::Result<std::unique_ptr<Wallet>> Open(const std::string& dir,
                                                    std::unique_ptr<ChainView> chain,
                                                    std::unique_ptr<Pool> pool,
                                                    std::shared_ptr<chain::Logger> log = nullptr);
  Wallet(const Wallet&) = delete;
  Wallet& operator=(const Wallet&) = delete;
  // Detaches from the chain's events, stops the relock timer and wipes the
  // seed and private keys from memory.
  ~Wallet();

  // Stops the relock timer and closes the history log. Neither saves nor
  // wipes keys.
  base::Status Close();

  const consensus::Params& Params() const { return chain_->Params(); }
  const std::string& Path() const { return path_; }
  // Fee rate in base units per 1000 bytes.
  int64_t FeeRate() const { return feeRate_; }

  // ---- Keys, addresses and labels ----
  base::Result<std::string> NewAddress(std::string_view label = "");
  bool IsMine(const KeyHash& pkh) const;
  bool IsChange(const KeyHash& pkh) const;
  // The compressed public key, or empty when the hash is not the wallet's.
  base::Bytes PubKey(const KeyHash& pkh) const;
  base::Status SetLabel(std::string_view address, std::string_view label);
  std::string Label(std::string_view address) const;
  std::vector<std::string> Labels() const;
  std::vector<std::string> AddressesByLabel(std::string_view label) const;
  int64_t KeypoolSize() const;
  // size < 1 means the default of 100.
  base::Status KeypoolRefill(int64_t size);

  // ---- Encryption, locking and backup ----
  base::Status Encrypt(std::string_view passphrase);
  base::Status Unlock(std::string_view passphrase, std::chrono::nanoseconds timeout);
  base::Status Lock();
  base::Status ChangePassphrase(std::string_view oldPass, std::string_view newPass);
  bool IsEncrypted() const;
  bool IsLocked() const;
  // When an unlocked encrypted wallet locks again; the zero time otherwise.
  std::chrono::system_clock::time_point UnlockedUntil() const;
  base::Status Backup(const std::string& destination);

  // ---- Following the chain and the memory pool ----
  void BlockConnected(const types::Block& block, const consensus::BlockIndex* idx);
  void BlockDisconnected(const types::Block& block, const consensus::BlockIndex* idx);
  // Called by the pool's accept hook for every accepted transaction.
  void AddMempoolTx(const types::Tx& tx);
  // Offers the own unconfirmed transactions to the pool; the number of ids
  // newly known to be in the pool.
  int ResubmitPending();
  // The own transactions the pool still holds, in no fixed order.
  std::vector<std::shared_ptr<const types::Tx>> PendingTxs();

  // ---- Listings ----
  std::optional<TxInfo> GetTransaction(const types::Hash& txid) const;
  // The last count entries before the skip newest, oldest first; label ""
  // or "*" keeps all.
  std::vector<Entry> ListTransactions(std::string_view label, int64_t count, int64_t skip) const;
  int64_t TxCount() const;

  // ---- Spending ----
  std::vector<Unspent> ListUnspent(int64_t minconf) const;
  // (spendable balance, immature balance) of ListUnspent(minconf).
  std::pair<int64_t, int64_t> Balance(int64_t minconf) const;
  int64_t PendingChange();
  base::Result<CreatedTx> CreateSendMany(const std::vector<Payment>& payments);
  base::Status Sign(types::Tx& tx, const std::vector<Unspent>& coins) const;
  base::Result<types::Hash> SendMany(const std::vector<Payment>& payments);
  base::Result<types::Hash> Send(std::string_view address, int64_t amount);

 private:
  friend struct walletTestAccess;
  class listenerProxy;

  Wallet(std::string dir, std::unique_ptr<ChainView> chain, std::unique_ptr<Pool> pool,
         std::shared_ptr<chain::Logger> log);

  // File.
  base::Status load(base::ByteView bytes);
  // Merges the key log into what load read (pubs: the stored public keys,
  // read only when crypted) and opens the log for appending.
  base::Status replayKeyLog(std::vector<consensus::PubKey>& pubs, bool crypted);
  // Empties the key log down to its head for the wallet file just written.
  base::Status startKeyLog();
  // Appends one key's record; its public key when withPub.
  base::Status appendKeyRec(uint32_t idx, bool change, bool withPub, bool sync);
  // Takes back key marks that a power cut cost the key log.
  base::Status recoverKeysLocked();
  base::Status save();
  void addKey(key k);

  // Keys.
  base::Result<const key*> newKey(bool change);
  void fillPoolLocked(int64_t size);
  base::Result<base::Bytes> newChangeScript();
  // Records the transactions of coins in the set that pay keys from index
  // from on (keys just added to the pool).
  void scanKeys(uint32_t from);
  // Proves the stored public keys against the seed and gives the keys their
  // private halves; then lets awaitKeys return.
  void verifyKeys();
  // Adds keys 0 up to pubs' size with these public keys and no private key.
  void addStoredKeys(const std::vector<consensus::PubKey>& pubs, const std::vector<KeyHash>& hashes);
  // Waits until every key is proven against the seed.
  void awaitKeys() const;
  void stopVerifier();
  const key* keyOf(const KeyHash& pkh) const;

  // Encryption.
  base::Result<cryptedSeed> seal(std::string_view passphrase);
  // The decrypted seed; with privs, also the private key of every key.
  base::Result<Seed> open(std::string_view passphrase, std::vector<Secret<32>>* privs = nullptr);
  void lockLocked();
  base::Status checkPoolLocked(const Seed& seed, std::vector<Secret<32>>* privs) const;
  void relockExpired(uint64_t generation);

  // Following.
  bool paysWallet(const types::TxOut& out) const;
  bool addOursLocked(const types::Tx& tx, const types::Hash& txid);
  bool relevantLocked(const types::Tx& tx, const types::Hash& txid);
  // relevantLocked without hashing the transaction and without touching ours.
  bool touchesLocked(const types::Tx& tx) const;
  bool spendsOursLocked(const types::Tx& tx) const;
  // Updates the transaction's entry; false when nothing changed.
  bool upsertLocked(const types::Tx& tx, const types::Hash& id, const consensus::BlockIndex* idx,
                    bool fromMe);
  // Keeps coins_ and pending_ in step with a transaction's new place.
  void placeLocked(const wtx& w, bool wasConfirmed);
  // Appends the records of ids (and of earlier records that failed), and a
  // tip record when tip is set or the file's tip lags.
  base::Status flushLocked(const std::vector<types::Hash>& ids, bool tip, bool sync);
  // The own pending payments, each after those whose outputs it spends.
  std::vector<std::shared_ptr<const types::Tx>> pendingOrderLocked() const;
  base::Status recordTx(const types::Tx& tx, const consensus::BlockIndex* idx, bool fromMe);
  void connectLocked(const types::Block& block, const consensus::BlockIndex* idx);
  void rebuildOursLocked();
  // full: from height 1 whatever the history's tip.
  base::Status catchUp(bool fresh, bool full = false);

  // Listings and spending.
  TxInfo infoLocked(const wtx& w) const;
  std::vector<Unspent> trustedChange();
  std::vector<Unspent> trustedChange(const std::unordered_set<types::OutPoint>& reserved,
                                     bool withAddress);
  // The inputs of the own pending payments that can still confirm (all of
  // their inputs unspent, or outputs of such payments).
  std::unordered_set<types::OutPoint> reservedCoins() const;
  // ListUnspent without the reserved coins; addresses only when asked.
  std::vector<Unspent> unspentOf(int64_t minconf, bool withAddress,
                                 const std::unordered_set<types::OutPoint>& reserved) const;

  mutable std::mutex mu_;
  const std::string dir_;
  const std::string path_;
  const std::string keyLogPath_;
  store::File keyLog_;
  uint64_t keyLogEnd_ = 0;
  int64_t keyRecs_ = 0;       // key records in the key log
  types::Hash baseHash_{};    // double SHA-256 of the wallet file as stored
  uint64_t durableKeys_ = 0;  // keys whose public key the files hold
  std::string network_;
  std::optional<Seed> seed_;
  std::optional<cryptedSeed> crypted_;
  uint32_t next_ = 0;
  std::unordered_map<KeyHash, uint32_t, KeyHashHasher> keys_;
  std::deque<key> byIdx_;  // a deque: keys (and their scalars) never move
  std::set<uint32_t> change_;
  std::map<std::string, std::string> labels_;
  std::unique_ptr<ChainView> chain_;
  std::unique_ptr<Pool> pool_;
  std::shared_ptr<chain::Logger> log_;
  const int64_t feeRate_ = 2000;
  std::mutex sendMu_;
  std::unordered_set<types::Hash> sent_;
  // Outputs paying the wallet that no confirmed history transaction spends:
  // every coin of the wallet in the unspent-output set is among them, so a
  // listing looks these up instead of walking the whole set.
  std::unordered_set<types::OutPoint> coins_;
  // Ids of the wallet's own unconfirmed transactions.
  std::unordered_set<types::Hash> pending_;
  std::chrono::system_clock::time_point until_{};
  relockTimer timer_;
  uint64_t timerGen_ = 0;  // generation of the armed relock; 0 when none
  history hist_;
  const int poolSize_ = DefaultPoolSize;
  listenerProxy* proxy_ = nullptr;
  // Proving the stored keys of a large unencrypted wallet after open.
  bool verifyPending_ = false;
  std::thread verifier_;
  mutable std::mutex readyMu_;
  mutable std::condition_variable readyCv_;
  bool keysReady_ = false;  // guarded by readyMu_
};

}  // namespace quarlex::wallet
