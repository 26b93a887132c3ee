#include "node/wallet/wallet.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <shared_mutex>

#include "consensus/address.h"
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
      chain_(std::move(chain)),
      pool_(std::move(pool)),
      log_(log ? std::move(log) : chain::StandardLogger()),
      timer_([this](uint64_t g) { relockExpired(g); }) {
  network_ = chain_->Params().Name;
}

Wallet::~Wallet() {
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
  base::Status result;
  {
    std::lock_guard lk(mu_);
    timer_.Disarm();
    timerGen_ = 0;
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
  if (idx >= byIdx_.size()) byIdx_.resize(idx + 1);
  keys_[k.pkh] = idx;
  byIdx_[idx] = k;
  k.dropPriv();
}

base::Status Wallet::load(base::ByteView bytes) {
  auto d = decodeFile(bytes);
  if (!d) return base::Fail(base::Errorf("wallet: corrupt %s: %w", path_, d.error()));
  if (!d->network.empty() && d->network != network_) {
    return base::Fail(base::Errorf("wallet: %s belongs to network %q", path_, d->network));
  }
  if (d->version > 2) {
    return base::Fail(base::Errorf("wallet: %s has unsupported version %d", path_, d->version));
  }
  for (uint32_t c : d->change) change_.insert(c);
  labels_ = d->labels;
  next_ = d->next;
  if (d->crypted) {
    if (d->pubkeys.size() < next_) {
      return base::Fail("wallet: encrypted wallet without its public key pool");
    }
    crypted_ = *d->crypted;
    for (size_t i = 0; i < d->pubkeys.size(); ++i) {
      auto pub = base::HexDecode(d->pubkeys[i]);
      if (!pub || pub->size() != 33) return base::Fail("wallet: bad public key in pool");
      key k;
      std::copy(pub->begin(), pub->end(), k.pub.begin());
      k.pkh = consensus::Hash160(k.pub);
      k.idx = static_cast<uint32_t>(i);
      addKey(k);
    }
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
  const uint64_t n = std::max<uint64_t>(next_, d->pubkeys.size());
  for (uint64_t i = 0; i < n; ++i) addKey(deriveKey(*seed_, static_cast<uint32_t>(i)));
  return base::Ok();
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
  Wipe(text.data(), text.size());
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
  if (auto s = save(); !s) {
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
  std::lock_guard lk(mu_);
  return keys_.contains(pkh);
}

bool Wallet::IsChange(const KeyHash& pkh) const {
  std::lock_guard lk(mu_);
  const key* k = keyOf(pkh);
  return k != nullptr && change_.contains(k->idx);
}

base::Bytes Wallet::PubKey(const KeyHash& pkh) const {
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
  if (size < 1) size = poolSize_;
  std::lock_guard lk(mu_);
  if (!seed_) return base::Fail(ErrWalletLocked);
  fillPoolLocked(size);
  return save();
}

}  // namespace quarlex::wallet
