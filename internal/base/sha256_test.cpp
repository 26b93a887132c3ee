/*
 * Checks the digests against fixed answers and the incremental context against the one-shot
 * function.
 */
#include "internal/base/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/hex.h"

namespace quarlex::base {
namespace {

ByteView Str(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(HexEncode(Sha256(ByteView{})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string abc = "abc";
  EXPECT_EQ(HexEncode(Sha256(Str(abc))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(DoubleSha256(ByteView{})),
            "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
}

TEST(Sha256, IncrementalEqualsOneShot) {
  std::string msg(1000, 'q');
  // SHA-256 works on 64-byte blocks: 63, 64 and 65 end the first write just before, on and just
  // after a block boundary, and 0 makes it empty.
  for (size_t split : {0, 1, 63, 64, 65, 999}) {
    Sha256Ctx c;
    c.Write(Str(msg).first(split));
    c.Write(Str(msg).subspan(split));
    EXPECT_EQ(c.Finish(), Sha256(Str(msg))) << split;
  }
}

}  // namespace
}  // namespace quarlex::base
