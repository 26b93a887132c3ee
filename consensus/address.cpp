/*
 * Turns key hashes into address text and back through Base58Check. Decoding reports the first
 * check that fails, in this order: text length, Base58Check, network version, payload size.
 */
#include "consensus/address.h"

#include <algorithm>

namespace quarlex::consensus {

std::string EncodeAddress(const KeyHash& keyHash, const Params& params) {
  return Base58CheckEncode(params.AddrVersion, keyHash);
}

base::Result<KeyHash> DecodeAddress(std::string_view text, const Params& params) {
  if (text.size() > MaxAddressLength) return base::Fail(ErrBase58Length);
  auto dec = Base58CheckDecode(text);
  if (!dec) return base::Fail(dec.error());
  if (dec->version != params.AddrVersion) return base::Fail(ErrAddressVersion);
  // The copy below fills a 20-byte array, so any other length must stop here.
  if (dec->payload.size() != 20) return base::Fail(ErrBase58Length);
  KeyHash h;
  std::copy(dec->payload.begin(), dec->payload.end(), h.begin());
  return h;
}

}  // namespace quarlex::consensus
