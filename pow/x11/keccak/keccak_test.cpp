#include "pow/x11/keccak/keccak.h"

#include <gtest/gtest.h>

#include "pow/keccakf/keccakf.h"
#include "pow/x11/internal/digesttest/digesttest.h"

namespace quarlex::pow::x11::keccak {
namespace {

namespace dt = digesttest;

TEST(Keccak, KnownAnswers) {
  dt::CheckVectors<Digest>("testdata/keccak512.json");
  dt::CheckVectors<Digest>("testdata/keccak512_extra.json");
}

TEST(Keccak, SplitWritesEqualOneWrite) { dt::CheckEverySplit<Digest>(300); }

TEST(Keccak, ShortDestination) { dt::CheckShortDestination<Digest>("Keccak"); }

TEST(Keccak, CloseResets) { dt::CheckCloseResets<Digest>(); }

TEST(Keccak, CopyForks) { dt::CheckCopyForks<Digest>(); }

TEST(Keccak, ExtraBits) { dt::CheckExtraBits<Digest>("Keccak"); }

// The record's buffering agrees with the one-shot sponge around the rate.
TEST(Keccak, AgreesWithSponge) {
  for (size_t len : {70, 71, 72, 73, 143, 144, 145, 300}) {
    auto m = dt::Pattern(len);
    std::array<uint8_t, 64> want;
    keccakf::Keccak512(m, want);
    EXPECT_EQ(dt::Hex(dt::Hash<Digest>(m)), base::HexEncode(want)) << len;
  }
}

// With 71 bytes buffered and 7 extra bits the padding needs a second block;
// with 6 extra bits it does not. Both equal the sponge over the padded
// message written out by hand.
TEST(Keccak, ExtraBitsInLastByteOfBlock) {
  auto m = dt::Pattern(71);
  for (uint8_t n : {6, 7}) {
    Digest d;
    d.Write(m);
    std::array<uint8_t, 64> got;
    ASSERT_TRUE(d.Close(got, 0xfe, n).has_value());

    std::array<uint64_t, 25> a{};
    base::Bytes padded = m;
    padded.push_back(static_cast<uint8_t>((0x100 | 0xfe) >> (8 - n)));
    if (n == 7) padded.resize(2 * kBlockSize, 0);
    padded.back() |= 0x80;
    ASSERT_EQ(padded.size() % kBlockSize, 0u);
    for (size_t off = 0; off < padded.size(); off += kBlockSize) {
      for (size_t i = 0; i < 9; ++i) a[i] ^= base::LoadLE64(padded.data() + off + 8 * i);
      keccakf::KeccakF1600(a.data());
    }
    std::array<uint8_t, 64> want;
    for (int i = 0; i < 8; ++i) base::StoreLE64(want.data() + 8 * i, a[i]);
    EXPECT_EQ(got, want) << int(n);
  }
}

}  // namespace
}  // namespace quarlex::pow::x11::keccak
