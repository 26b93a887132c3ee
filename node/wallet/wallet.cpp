#include "node/wallet/wallet.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <shared_mutex>
#include <system_error>
#include <unordered_set>

#include "consensus/address.h"
#include "consensus/script.h"
#include "internal/base/format.h"
#include "internal/base/hex.h"
#include "node/store/file.h"
#include "node/wallet/codec.h"

namespace quarlex::wallet {

// The wallet's seat among the chain's listeners. The chain keeps its
// listeners for its whole life, so the seat outlives the wallet: the wallet
// detaches it when it goes away (waiting for a delivery in progress), and
// later events fall on nothing.
class Wallet::listenerProxy final : public chain::Listener {
 public:
  explicit listenerProxy(Wallet* w) : w_(w) {}
  void BlockConnected(const types::Block& block, const consensus::BlockIndex* idx) override {
    std::shared_lock lk(mu_);
    if (w_ != nullptr) w_->BlockConnected(block, idx);
  }
  void BlockDisconnected(const types::Block& block, const consensus::BlockIndex* idx) override {
    std::shared_lock lk(mu_);
    if (w_ != nullptr) w_->BlockDisconnected(block, idx);
  }
  void Detach() {
    std::unique_lock lk(mu_);
    w_ = nullptr;
  }

 private:
  std::shared_mutex mu_;
  Wallet* w_;
};

namespace {

// Detached seats stay reachable here until the process ends.
std::mutex seatsMu;
std::vector<std::unique_ptr<chain::Listener>>& seats() {
  static auto* v = new std::vector<std::unique_ptr<chain::Listener>>();
  return *v;
}

std::string hexOf(base::ByteView b) { return base::HexEncode(b); }

}  // namespace

Wallet::Wallet(std::string dir, std::unique_ptr<ChainView> chain, std::unique_ptr<Pool> pool,
               std::shared_ptr<chain::Logger> log)
    : dir_(std::move(dir)),
      path_(store::JoinPath(dir_, "wallet.dat")),
      keyLogPath_(store::JoinPath(dir_, "walletkeys.dat")),
      chain_(std::move(chain)),
      pool_(std::move(pool)),
      log_(log ? std::move(log) : chain::StandardLogger()),
      timer_([this](uint64_t g) { relockExpired(g); }) {
  network_ = chain_->Params().Name;
}

Wallet::~Wallet() {
  stopVerifier();
  if (proxy_ != nullptr) proxy_->Detach();
  timer_.Shutdown();
  std::lock_guard lk(mu_);
  if (seed_) seed_.reset();
  for (key& k : byIdx_) k.dropPriv();
  (void)hist_.close();
}

base::Result<std::unique_ptr<Wallet>> Wallet::Open(const std::string& dir,
                                                   std::unique_ptr<ChainView> chain,
                                                   std::unique_ptr<Pool> pool,
                                                   std::shared_ptr<chain::Logger> log) {
  std::unique_ptr<Wallet> w(new Wallet(dir, std::move(chain), std::move(pool), std::move(log)));
  bool fresh = false;
  {
    std::lock_guard lk(w->mu_);
    auto bytes = store::ReadFile(w->path_);
    if (!bytes) {
      if (!bytes.error().Is(store::ErrNotExist)) return base::Fail(bytes.error());
      fresh = true;
      Seed seed;
      if (auto s = randomBytes(seed.data(), seed.size()); !s) return base::Fail(s.error());
      w->seed_ = seed;
      if (auto s = w->save(); !s) return base::Fail(s.error());
    } else {
      auto s = w->load(*bytes);
      Wipe(bytes->data(), bytes->size());
      if (!s) return base::Fail(s.error());
    }
    auto h = history::openHistory(store::JoinPath(w->dir_, "wallettx.dat"), w->log_.get());
    if (!h) return base::Fail(h.error());
    w->hist_ = std::move(*h);
    if (auto s = w->recoverKeysLocked(); !s) return base::Fail(s.error());
    // A long key log (a run that never stopped cleanly) is folded into the
    // wallet file.
    if (w->keyRecs_ > MaxKeyLogRecords) {
      if (auto s = w->save(); !s) return base::Fail(s.error());
    }
  }
  if (w->verifyPending_) {
    try {
      w->verifier_ = std::thread([p = w.get()] { p->verifyKeys(); });
    } catch (const std::system_error&) {
      w->verifyKeys();
    }
  } else {
    std::lock_guard lk(w->readyMu_);
    w->keysReady_ = true;
  }
  if (auto* sub = dynamic_cast<Subscriber*>(w->chain_.get())) {
    auto seat = std::make_unique<listenerProxy>(w.get());
    w->proxy_ = seat.get();
    {
      std::lock_guard lk(seatsMu);
      seats().push_back(std::move(seat));
    }
    sub->Subscribe(w->proxy_);
  }
  if (auto s = w->catchUp(fresh); !s) {
    std::lock_guard lk(w->mu_);
    (void)w->hist_.close();
    return base::Fail(s.error());
  }
  (void)w->ResubmitPending();
  return w;
}

base::Status Wallet::Close() {
  stopVerifier();
  base::Status result;
  {
    std::lock_guard lk(mu_);
    timer_.Disarm();
    timerGen_ = 0;
    // The wallet file alone holds the whole state after a clean stop: a
    // build that does not read the key log finds every key there.
    if (keyRecs_ > 0) {
      if (auto s = save(); !s) log_->Printf("wallet: folding the key log: %v", s.error());
    }
    (void)keyLog_.Close();
    result = hist_.close();
  }
  // Joining the timer's thread under the wallet lock would deadlock with an
  // expiry waiting for that lock.
  timer_.Shutdown();
  return result;
}

// ---- The wallet file ----

void Wallet::addKey(key k) {
  const uint32_t idx = k.idx;
  keys_[k.pkh] = idx;
  if (idx == byIdx_.size()) {
    byIdx_.push_back(k);
  } else {
    if (idx > byIdx_.size()) byIdx_.resize(idx + 1);
    byIdx_[idx] = k;
  }
  k.dropPriv();
}

base::Status Wallet::load(base::ByteView bytes) {
  baseHash_ = types::DoubleSHA256(bytes);
  auto d = decodeFile(bytes);
  if (!d) return base::Fail(base::Errorf("wallet: corrupt %s: %w", path_, d.error()));
  if (!d->network.empty() && d->network != network_) {
    return base::Fail(base::Errorf("wallet: %s belongs to network %q", path_, d->network));
  }
  if (d->version > 2) {
    return base::Fail(base::Errorf("wallet: %s has unsupported version %d", path_, d->version));
  }
  // Written ascending: each mark goes in at the end.
  for (uint32_t c : d->change) change_.insert(change_.end(), c);
  labels_ = std::move(d->labels);
  next_ = d->next;
  std::vector<consensus::PubKey> pubs;
  std::vector<KeyHash> hashes;
  const bool crypted = d->crypted.has_value();
  // An unencrypted wallet derives its keys from the seed; it takes the
  // stored ones only to answer before that derivation is done.
  const bool storedGood = pubsFromHex(d->pubkeys, pubs, hashes);
  if (crypted && !storedGood) return base::Fail("wallet: bad public key in pool");
  const size_t fromFile = pubs.size();
  if (auto s = replayKeyLog(pubs, crypted); !s) return s;
  hashKeys(pubs, fromFile, hashes);
  durableKeys_ = pubs.size();
  if (crypted) {
    if (pubs.size() < next_) {
      return base::Fail("wallet: encrypted wallet without its public key pool");
    }
    crypted_ = *d->crypted;
    addStoredKeys(pubs, hashes);
    return base::Ok();
  }
  auto raw = base::HexDecode(d->seed);
  if (!raw || raw->size() != 32) {
    if (raw) Wipe(raw->data(), raw->size());
    return base::Fail("wallet: bad seed");
  }
  Seed seed;
  std::copy(raw->begin(), raw->end(), seed.b.begin());
  Wipe(raw->data(), raw->size());
  seed_ = seed;
  const uint64_t n = std::min<uint64_t>(std::max<uint64_t>(next_, pubs.size()), UINT32_MAX);
  if (storedGood && pubs.size() >= n && n >= DeferredKeys) {
    // Many keys: the wallet starts on the stored public keys and proves
    // them against the seed on a thread of its own (verifyKeys); calls that
    // need keys wait until that is done.
    addStoredKeys(pubs, hashes);
    verifyPending_ = true;
    return base::Ok();
  }
  for (key& k : deriveKeys(*seed_, 0, static_cast<uint32_t>(n))) addKey(std::move(k));
  return base::Ok();
}

void Wallet::addStoredKeys(const std::vector<consensus::PubKey>& pubs,
                           const std::vector<KeyHash>& hashes) {
  keys_.reserve(pubs.size());
  for (size_t i = 0; i < pubs.size(); ++i) {
    key k;
    k.pub = pubs[i];
    k.pkh = hashes[i];
    k.idx = static_cast<uint32_t>(i);
    addKey(k);
  }
}

void Wallet::verifyKeys() {
  // Behind the rest of the node's start-up: the node answers first, wallet
  // calls once this is done. (Linux keeps the nice value per thread, and
  // the derivation's helpers inherit it.)
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
  Seed seed;
  uint32_t n = 0;
  {
    std::lock_guard lk(mu_);
    seed = *seed_;
    n = static_cast<uint32_t>(byIdx_.size());
  }
  const std::vector<key> derived = deriveKeys(seed, 0, n);
  bool mismatch = false;
  {
    std::lock_guard lk(mu_);
    for (uint32_t i = 0; i < n; ++i) {
      key& k = byIdx_[i];
      if (k.pub != derived[i].pub) {
        // A damaged stored key: the seed's key takes its place, and the
        // history is read again with it.
        keys_.erase(k.pkh);
        addKey(derived[i]);
        mismatch = true;
        continue;
      }
      k.priv = derived[i].priv;
      k.hasPriv = true;
    }
    if (mismatch) {
      log_->Printf("wallet: stored public keys differ from the seed's; rescanning the chain");
      rebuildOursLocked();
      if (auto s = save(); !s) log_->Printf("wallet: saving the seed's keys: %v", s.error());
    }
  }
  {
    std::lock_guard lk(readyMu_);
    keysReady_ = true;
  }
  readyCv_.notify_all();
  if (mismatch) {
    if (auto s = catchUp(false, true); !s) log_->Printf("wallet: rescan: %v", s.error());
  }
}

void Wallet::awaitKeys() const {
  std::unique_lock lk(readyMu_);
  readyCv_.wait(lk, [this] { return keysReady_; });
}

void Wallet::stopVerifier() {
  if (verifier_.joinable()) verifier_.join();
}

// ---- The key log ----
//
// "walletkeys.dat" beside the wallet file carries what handing out keys
// changes between two whole saves, so that one new key costs one small
// append instead of a rewrite of the whole file. Framed records (length and
// CRC-32, little-endian, then the payload). The first is kind 'H' with the
// double SHA-256 of the wallet file it follows: a log written after another
// wallet file (a restored backup, a rewrite by a build that does not know
// the log) is dropped. Then records of kind 'K': the key's index and
// the new next (4 bytes each, little-endian), flags (1: marked as change,
// 2: the 33-byte public key follows) and the public key. Replaying a record
// never takes anything back (next only grows, marks are only added), so a
// record already contained in the wallet file changes nothing. Every whole
// save empties the log; a build that does not know the log reads a wallet
// file that is whole as of its last save.

namespace {

constexpr uint8_t KeyRecKind = 'K';
constexpr uint8_t KeyHeadKind = 'H';
constexpr size_t KeyHeadLen = 1 + 32;
constexpr uint8_t KeyRecChange = 1;
constexpr uint8_t KeyRecPub = 2;
constexpr size_t KeyRecHead = 1 + 4 + 4 + 1;

uint32_t crcOf(const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(::crc32(0L, p, static_cast<uInt>(n)));
}

base::Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Errorf("open %s: %s", dir, ::strerror(errno)));
  const int r = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (r != 0) return base::Fail(base::Errorf("sync %s: %s", dir, ::strerror(err)));
  return base::Ok();
}

}  // namespace

base::Status Wallet::replayKeyLog(std::vector<consensus::PubKey>& pubs, bool crypted) {
  auto bytes = store::ReadFile(keyLogPath_);
  if (!bytes) {
    if (bytes.error().Is(store::ErrNotExist)) return base::Ok();
    return base::Fail(bytes.error());
  }
  const base::Bytes& data = *bytes;
  uint64_t off = 0;
  const bool follows =
      data.size() >= 8 + KeyHeadLen && base::LoadLE32(data.data()) == KeyHeadLen &&
      crcOf(data.data() + 8, KeyHeadLen) == base::LoadLE32(data.data() + 4) &&
      data[8] == KeyHeadKind && std::equal(baseHash_.begin(), baseHash_.end(), data.data() + 9);
  if (follows) off = 8 + KeyHeadLen;
  while (follows && data.size() - off >= 8) {
    const uint32_t len = base::LoadLE32(data.data() + off);
    if (len < KeyRecHead || len > KeyRecHead + 33 || off + 8 + len > data.size()) break;
    const uint8_t* p = data.data() + off + 8;
    if (crcOf(p, len) != base::LoadLE32(data.data() + off + 4) || p[0] != KeyRecKind) break;
    const uint32_t idx = base::LoadLE32(p + 1);
    const uint32_t next = base::LoadLE32(p + 5);
    const uint8_t flags = p[9];
    if ((flags & KeyRecPub) != 0) {
      if (len != KeyRecHead + 33 || idx > pubs.size()) break;
      consensus::PubKey pub{};
      std::copy(p + KeyRecHead, p + KeyRecHead + 33, pub.begin());
      if (idx == pubs.size()) {
        pubs.push_back(pub);
      } else if (crypted && pubs[idx] != pub) {
        break;
      }
    } else if (len != KeyRecHead) {
      break;
    }
    next_ = std::max(next_, next);
    if ((flags & KeyRecChange) != 0) change_.insert(idx);
    ++keyRecs_;
    off += 8 + len;
  }
  auto f = store::File::Open(keyLogPath_, O_RDWR | O_CLOEXEC, 0600);
  if (!f) return base::Fail(f.error());
  if (off < data.size()) {
    if (auto s = f->Truncate(off); !s) return s;
  }
  keyLog_ = std::move(*f);
  keyLogEnd_ = off;
  return base::Ok();
}

base::Status Wallet::startKeyLog() {
  if (!keyLog_.IsOpen()) {
    const bool existed = store::Exists(keyLogPath_);
    auto f = store::File::Open(keyLogPath_, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (!f) return base::Fail(f.error());
    keyLog_ = std::move(*f);
    // The new file's name must survive a power cut with its records.
    if (!existed) {
      if (auto s = syncDir(dir_); !s) return s;
    }
  }
  if (auto s = keyLog_.Truncate(0); !s) return s;
  keyLogEnd_ = 0;
  keyRecs_ = 0;
  uint8_t buf[8 + KeyHeadLen];
  buf[8] = KeyHeadKind;
  std::copy(baseHash_.begin(), baseHash_.end(), buf + 9);
  base::StoreLE32(buf, static_cast<uint32_t>(KeyHeadLen));
  base::StoreLE32(buf + 4, crcOf(buf + 8, KeyHeadLen));
  if (auto s = keyLog_.WriteAt(base::ByteView(buf, sizeof buf), 0); !s) {
    (void)keyLog_.Truncate(0);
    return s;
  }
  keyLogEnd_ = sizeof buf;
  return base::Ok();
}

base::Status Wallet::appendKeyRec(uint32_t idx, bool change, bool withPub, bool sync) {
  if (!keyLog_.IsOpen() || keyLogEnd_ == 0) {
    if (auto s = startKeyLog(); !s) return s;
  }
  uint8_t buf[8 + KeyRecHead + 33];
  const size_t len = KeyRecHead + (withPub ? 33 : 0);
  uint8_t* p = buf + 8;
  p[0] = KeyRecKind;
  base::StoreLE32(p + 1, idx);
  base::StoreLE32(p + 5, next_);
  p[9] = static_cast<uint8_t>((change ? KeyRecChange : 0) | (withPub ? KeyRecPub : 0));
  if (withPub) std::copy(byIdx_[idx].pub.begin(), byIdx_[idx].pub.end(), p + KeyRecHead);
  base::StoreLE32(buf, static_cast<uint32_t>(len));
  base::StoreLE32(buf + 4, crcOf(p, len));
  if (auto s = keyLog_.WriteAt(base::ByteView(buf, 8 + len), keyLogEnd_); !s) {
    (void)keyLog_.Truncate(keyLogEnd_);
    return s;
  }
  keyLogEnd_ += 8 + len;
  ++keyRecs_;
  if (sync) return keyLog_.Sync();
  return base::Ok();
}

base::Status Wallet::recoverKeysLocked() {
  // What a power cut can take: the key log's last records, which a payment
  // does not flush (its history record is its one flush to disk). The
  // history then pays keys that the wallet file does not count as handed
  // out, or (for a key derived on demand) does not know at all. Only
  // change keys are handed out without a flush of their own.
  std::unordered_set<KeyHash, KeyHashHasher> unknown;
  uint32_t top = next_;
  std::set<uint32_t> marks;
  auto scan = [&] {
    for (const auto& [id, w] : hist_.txs) {
      if (!w.fromMe) continue;
      for (const types::TxOut& o : w.tx->Outputs) {
        auto pkh = consensus::ExtractP2PKH(o.ScriptPubKey);
        if (!pkh) continue;
        auto it = keys_.find(*pkh);
        if (it == keys_.end()) {
          unknown.insert(*pkh);
        } else if (it->second >= next_) {
          marks.insert(it->second);
          top = std::max(top, it->second + 1);
        }
      }
    }
  };
  scan();
  if (seed_ && !unknown.empty()) {
    // Keys derived on demand come in index order: look just past the end.
    bool found = false;
    while (byIdx_.size() < UINT32_MAX) {
      key k = deriveKey(*seed_, static_cast<uint32_t>(byIdx_.size()));
      if (!unknown.contains(k.pkh)) break;
      addKey(std::move(k));
      found = true;
    }
    if (found) {
      unknown.clear();
      scan();
    }
  }
  if (top == next_) return base::Ok();
  next_ = top;
  for (uint32_t m : marks) change_.insert(m);
  log_->Printf("wallet: recovered %d change keys from the history", marks.size());
  return save();
}

base::Status Wallet::save() {
  fileData d;
  d.version = 2;
  d.network = network_;
  if (crypted_) {
    d.crypted = *crypted_;
  } else if (seed_) {
    d.seed = hexOf(seed_->b);
  }
  d.next = next_;
  d.pubkeys.reserve(byIdx_.size());
  for (const key& k : byIdx_) d.pubkeys.push_back(hexOf(k.pub));
  d.change.assign(change_.begin(), change_.end());
  d.labels = labels_;
  std::string text = encodeFile(d);
  auto s = store::WriteFileAtomic(
      path_, base::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  const types::Hash written = types::DoubleSHA256(
      base::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  Wipe(text.data(), text.size());
  if (!s) return s;
  durableKeys_ = byIdx_.size();
  baseHash_ = written;
  // The file now holds all the log said: the log starts again after it. A
  // failure here leaves a log that no longer follows the file, and is
  // dropped at the next open; the next append tries again.
  if (auto st = startKeyLog(); !st) {
    (void)keyLog_.Close();
    keyLogEnd_ = 0;
    keyRecs_ = 0;
  }
  return s;
}

// ---- Keys ----

const key* Wallet::keyOf(const KeyHash& pkh) const {
  auto it = keys_.find(pkh);
  if (it == keys_.end()) return nullptr;
  return &byIdx_[it->second];
}

base::Result<const key*> Wallet::newKey(bool change) {
  const uint32_t i = next_;
  if (i == UINT32_MAX) return base::Fail(ErrKeypoolRanOut);
  if (i >= byIdx_.size()) {
    if (!seed_) return base::Fail(ErrKeypoolRanOut);
    addKey(deriveKey(*seed_, i));
  }
  ++next_;
  const bool marked = change && change_.insert(i).second;
  base::Status s;
  if (change && i <= durableKeys_) {
    // A change key (a payment's hot path) is one append to the key log, not
    // flushed: it rides on the flush of the payment's history record, and a
    // record lost to a power cut is recovered from the history at open.
    s = appendKeyRec(i, true, i == durableKeys_, false);
    if (s && i == durableKeys_) durableKeys_ = i + 1;
  } else {
    // A receiving address is written whole before it is handed out, so a
    // copy of the wallet file holds it.
    s = save();
  }
  if (!s) {
    --next_;
    if (marked) change_.erase(i);
    return base::Fail(s.error());
  }
  return &byIdx_[i];
}

void Wallet::fillPoolLocked(int64_t size) {
  const uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(next_) + static_cast<uint64_t>(size),
                                           UINT32_MAX);
  while (byIdx_.size() < want) {
    addKey(deriveKey(*seed_, static_cast<uint32_t>(byIdx_.size())));
  }
}

base::Result<std::string> Wallet::NewAddress(std::string_view label) {
  awaitKeys();
  std::lock_guard lk(mu_);
  auto k = newKey(false);
  if (!k) return base::Fail(k.error());
  std::string addr = consensus::EncodeAddress((*k)->pkh, chain_->Params());
  if (!label.empty()) {
    labels_[addr] = std::string(label);
    if (auto s = save(); !s) return base::Fail(s.error());
  }
  return addr;
}

base::Result<base::Bytes> Wallet::newChangeScript() {
  std::lock_guard lk(mu_);
  auto k = newKey(true);
  if (!k) return base::Fail(k.error());
  return consensus::P2PKHScript((*k)->pkh);
}

bool Wallet::IsMine(const KeyHash& pkh) const {
  awaitKeys();
  std::lock_guard lk(mu_);
  return keys_.contains(pkh);
}

bool Wallet::IsChange(const KeyHash& pkh) const {
  awaitKeys();
  std::lock_guard lk(mu_);
  const key* k = keyOf(pkh);
  return k != nullptr && change_.contains(k->idx);
}

base::Bytes Wallet::PubKey(const KeyHash& pkh) const {
  awaitKeys();
  std::lock_guard lk(mu_);
  const key* k = keyOf(pkh);
  if (k == nullptr) return {};
  return base::Bytes(k->pub.begin(), k->pub.end());
}

base::Status Wallet::SetLabel(std::string_view address, std::string_view label) {
  if (auto h = consensus::DecodeAddress(address, chain_->Params()); !h) {
    return base::Fail(base::Errorf("invalid address: %w", h.error()));
  }
  std::lock_guard lk(mu_);
  if (label.empty()) {
    labels_.erase(std::string(address));
  } else {
    labels_[std::string(address)] = std::string(label);
  }
  return save();
}

std::string Wallet::Label(std::string_view address) const {
  std::lock_guard lk(mu_);
  auto it = labels_.find(std::string(address));
  return it == labels_.end() ? std::string() : it->second;
}

std::vector<std::string> Wallet::Labels() const {
  std::lock_guard lk(mu_);
  std::set<std::string> distinct;
  for (const auto& [a, l] : labels_) distinct.insert(l);
  return {distinct.begin(), distinct.end()};
}

std::vector<std::string> Wallet::AddressesByLabel(std::string_view label) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [a, l] : labels_) {
    if (l == label) out.push_back(a);
  }
  return out;  // the map keeps addresses in ascending order
}

int64_t Wallet::KeypoolSize() const {
  std::lock_guard lk(mu_);
  return static_cast<int64_t>(byIdx_.size()) - next_;
}

base::Status Wallet::KeypoolRefill(int64_t size) {
  awaitKeys();
  if (size < 1) size = poolSize_;
  uint32_t from = 0;
  {
    std::lock_guard lk(mu_);
    if (!seed_) return base::Fail(ErrWalletLocked);
    from = static_cast<uint32_t>(byIdx_.size());
    fillPoolLocked(size);
    if (auto s = save(); !s) return s;
  }
  scanKeys(from);
  return base::Ok();
}

void Wallet::scanKeys(uint32_t from) {
  std::unordered_set<KeyHash, KeyHashHasher> added;
  {
    std::lock_guard lk(mu_);
    for (size_t i = from; i < byIdx_.size(); ++i) added.insert(byIdx_[i].pkh);
  }
  if (added.empty()) return;
  // New keys may already hold coins (a restored backup whose original
  // handed them out): the wallet follows only the blocks it sees, so these
  // are looked up once in the set, and their transactions recorded.
  std::vector<std::pair<types::OutPoint, int64_t>> found;
  chain_->Utxo().ForEach([&](const types::OutPoint& o, const store::UtxoEntry& e) {
    auto pkh = consensus::ExtractP2PKH(e.Script);
    if (pkh && added.contains(*pkh)) found.emplace_back(o, e.Height);
  });
  for (const auto& [op, height] : found) {
    const consensus::BlockIndex* idx = chain_->AtHeight(height);
    if (idx == nullptr) continue;
    auto block = chain_->GetBlock(idx->Hash);
    if (!block) continue;
    for (const types::Tx& tx : block->Txs) {
      if (tx.TxID() != op.TxID) continue;
      if (auto s = recordTx(tx, idx, false); !s) {
        log_->Printf("wallet: recording a coin of a new key: %v", s.error());
      }
      break;
    }
  }
}

}  // namespace quarlex::wallet
