#include "node/wallet/keys.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace quarlex::wallet {
namespace {

// The secp256k1 group order, big-endian.
constexpr std::array<uint8_t, 32> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

// x mod n for a 256-bit x: since 2^256 < 2n, one subtraction suffices.
void reduceModOrder(uint8_t* x) {
  bool ge = true;
  for (size_t i = 0; i < 32; ++i) {
    if (x[i] != kOrder[i]) {
      ge = x[i] > kOrder[i];
      break;
    }
  }
  if (!ge) return;
  int borrow = 0;
  for (size_t i = 32; i-- > 0;) {
    int d = static_cast<int>(x[i]) - kOrder[i] - borrow;
    borrow = d < 0 ? 1 : 0;
    x[i] = static_cast<uint8_t>(d + (borrow << 8));
  }
}

}  // namespace

key deriveKey(const Seed& seed, uint32_t index) {
  std::array<uint8_t, KeyLabel.size() + 4> msg{};
  for (size_t i = 0; i < KeyLabel.size(); ++i) msg[i] = static_cast<uint8_t>(KeyLabel[i]);
  base::StoreBE32(msg.data() + KeyLabel.size(), index);

  Secret<64> mac;
  unsigned int macLen = 0;
  if (HMAC(EVP_sha512(), seed.data(), static_cast<int>(seed.size()), msg.data(), msg.size(),
           mac.data(), &macLen) == nullptr ||
      macLen != 64) {
    base::Panic("wallet: HMAC-SHA-512 failed");
  }
  key k;
  std::copy_n(mac.data(), 32, k.priv.begin());
  reduceModOrder(k.priv.data());
  auto pub = consensus::CompressedPubKey(k.priv);
  // Only a scalar of zero fails here, with probability 2^-256.
  if (!pub) base::Panic("wallet: derived key is not a valid secp256k1 key");
  k.hasPriv = true;
  k.pub = *pub;
  k.pkh = consensus::Hash160(k.pub);
  k.idx = index;
  return k;
}

namespace {

// Runs fn(j) for j in [0, n) on up to one thread per core, each thread
// taking every workers-th j; below perThread items per thread, fewer.
template <class F>
void spread(size_t n, size_t perThread, F fn) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t workers = std::max<size_t>(1, std::min(cores, (n + perThread - 1) / perThread));
  auto run = [&](size_t w) {
    for (size_t j = w; j < n; j += workers) fn(j);
  };
  std::vector<std::thread> threads;
  size_t w = 1;
  try {
    threads.reserve(workers > 0 ? workers - 1 : 0);
    for (; w < workers; ++w) threads.emplace_back(run, w);
  } catch (const std::system_error&) {
    // No more threads to be had: the shares left run here.
  }
  run(0);
  for (; w < workers; ++w) run(w);
  for (std::thread& t : threads) t.join();
}

}  // namespace

std::vector<key> deriveKeys(const Seed& seed, uint32_t from, uint32_t to) {
  std::vector<key> out;
  if (to <= from) return out;
  out.resize(to - from);
  // One key costs a MAC and a point multiplication (tens of microseconds):
  // below a few hundred keys threads do not pay.
  spread(out.size(), 256, [&](size_t j) { out[j] = deriveKey(seed, from + static_cast<uint32_t>(j)); });
  return out;
}

void hashKeys(const std::vector<consensus::PubKey>& pubs, size_t from, std::vector<KeyHash>& hashes) {
  hashes.resize(pubs.size());
  if (from >= pubs.size()) return;
  spread(pubs.size() - from, 4096,
         [&](size_t j) { hashes[from + j] = consensus::Hash160(pubs[from + j]); });
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool pubFromHex(std::string_view text, consensus::PubKey& out) {
  if (text.size() != 2 * out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hexDigit(text[2 * i]);
    const int lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

bool pubsFromHex(const std::vector<std::string>& texts, std::vector<consensus::PubKey>& pubs,
                 std::vector<KeyHash>& hashes) {
  pubs.assign(texts.size(), consensus::PubKey{});
  hashes.assign(texts.size(), KeyHash{});
  std::atomic<bool> ok{true};
  spread(texts.size(), 4096, [&](size_t j) {
    if (!pubFromHex(texts[j], pubs[j])) {
      ok = false;
      return;
    }
    hashes[j] = consensus::Hash160(pubs[j]);
  });
  return ok;
}

}  // namespace quarlex::wallet
