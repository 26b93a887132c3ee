/*
 * Maps a header to and from its fixed 80-byte layout and hashes that form. Bytes and
 * DeserializeHeader must agree on the offsets: 0, 4, 36, 68, 72 and 76. Moving a field would also
 * change the identifier of a block, since the hash covers these bytes.
 */
#include "core/types/header.h"

#include <cstring>

#include "internal/base/sha256.h"

namespace quarlex::types {

std::array<uint8_t, HeaderSize> Header::Bytes() const {
  std::array<uint8_t, HeaderSize> b;
  base::StoreLE32(b.data(), static_cast<uint32_t>(Version));
  std::memcpy(b.data() + 4, PrevBlock.data(), 32);
  std::memcpy(b.data() + 36, MerkleRoot.data(), 32);
  base::StoreLE32(b.data() + 68, Time);
  base::StoreLE32(b.data() + 72, Bits);
  base::StoreLE32(b.data() + 76, Nonce);
  return b;
}

void Header::Serialize(base::Writer& w) const { w.WriteBytes(Bytes()); }

types::Hash Header::Hash() const { return DoubleSHA256(Bytes()); }

base::Result<Header> DeserializeHeader(base::Reader& r) {
  // This one read covers all 80 bytes, so the loads below need no checks of their own.
  auto raw = r.ReadView(HeaderSize);
  if (!raw) return base::Fail(raw.error());
  const uint8_t* p = raw->data();
  Header h;
  h.Version = static_cast<int32_t>(base::LoadLE32(p));
  std::memcpy(h.PrevBlock.data(), p + 4, 32);
  std::memcpy(h.MerkleRoot.data(), p + 36, 32);
  h.Time = base::LoadLE32(p + 68);
  h.Bits = base::LoadLE32(p + 72);
  h.Nonce = base::LoadLE32(p + 76);
  return h;
}

base::Result<Header> HeaderFromBytes(base::ByteView data) {
  base::Reader r(data);
  return DeserializeHeader(r);
}

}  // namespace quarlex::types
