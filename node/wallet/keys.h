#pragma once
// Keys derived from the wallet's seed: key i is HMAC-SHA-512 keyed with the
// seed over a fixed label and i (4 bytes, big-endian); the first 32 bytes of
// the MAC, reduced modulo the secp256k1 group order, are the private key.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/p2pkh.h"
#include "consensus/script.h"
#include "internal/base/bytes.h"
#include "node/wallet/secret.h"

namespace quarlex::wallet {

// Label of the key derivation. It decides every key of every wallet, so it
// never changes.
inline constexpr std::string_view KeyLabel = "quarlex wallet keys";
static_assert(KeyLabel.size() == 19);

using KeyHash = consensus::KeyHash;

struct KeyHashHasher {
  size_t operator()(const KeyHash& h) const noexcept {
    return static_cast<size_t>(base::LoadLE64(h.data()));
  }
};

// One key of the wallet. priv is meaningful only while hasPriv is set.
struct key {
  consensus::PrivateKey priv{};
  bool hasPriv = false;
  consensus::PubKey pub{};
  KeyHash pkh{};
  uint32_t idx = 0;

  key() = default;
  key(const key&) = default;
  key& operator=(const key&) = default;
  ~key() { dropPriv(); }

  // Overwrites the scalar with zeros and forgets it.
  void dropPriv() {
    Wipe(priv.data(), priv.size());
    hasPriv = false;
  }
};

// Key i of the seed, with its private key.
key deriveKey(const Seed& seed, uint32_t index);

// Keys from up to (not including) to, derived on the machine's cores; the
// result holds key from + j at position j.
std::vector<key> deriveKeys(const Seed& seed, uint32_t from, uint32_t to);

// The Hash160 of every public key from position from on, on the machine's
// cores; hashes gets the same length as pubs.
void hashKeys(const std::vector<consensus::PubKey>& pubs, size_t from, std::vector<KeyHash>& hashes);

// Public keys from 66 hexadecimal digits each (either case), with their
// Hash160, on the machine's cores. False when one is not such a text.
bool pubsFromHex(const std::vector<std::string>& texts, std::vector<consensus::PubKey>& pubs,
                 std::vector<KeyHash>& hashes);

}  // namespace quarlex::wallet
