#include "pow/x11/jh/jh.h"

#include <gtest/gtest.h>

#include "pow/x11/internal/digesttest/digesttest.h"

namespace quarlex::pow::x11::jh {
namespace {

namespace dt = digesttest;

TEST(Jh, KnownAnswers) {
  dt::CheckVectors<Digest>("testdata/jh512.json");
  dt::CheckVectors<Digest>("testdata/jh512_extra.json");
}

TEST(Jh, SplitWritesEqualOneWrite) { dt::CheckEverySplit<Digest>(300); }

TEST(Jh, ShortDestination) { dt::CheckShortDestination<Digest>("JHash"); }

TEST(Jh, CloseResets) { dt::CheckCloseResets<Digest>(); }

TEST(Jh, CopyForks) { dt::CheckCopyForks<Digest>(); }

TEST(Jh, ExtraBits) { dt::CheckExtraBits<Digest>("JHash"); }

// The padding of an empty buffer is one block, of a partial buffer the rest of
// it and one more block: the digest equals E8 run by hand over those blocks.
TEST(Jh, PaddingBlocks) {
  struct Case {
    size_t len;
    size_t padded;
  };
  for (Case c : {Case{0, 64}, Case{48, 128}, Case{64, 128}, Case{100, 192}}) {
    base::Bytes m = dt::Pattern(c.len);
    base::Bytes p = m;
    p.push_back(0x80);
    p.resize(c.padded, 0);
    const uint64_t bits = 8 * c.len;
    for (int i = 0; i < 8; ++i) p[c.padded - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));

    // H(0) from its definition, then F8 over the padded blocks.
    State h{};
    h[0] = 0x0002;
    E8(h);
    for (size_t off = 0; off < p.size(); off += 64) {
      for (int i = 0; i < 8; ++i) h[i] ^= base::LoadLE64(p.data() + off + 8 * i);
      E8(h);
      for (int i = 0; i < 8; ++i) h[8 + i] ^= base::LoadLE64(p.data() + off + 8 * i);
    }
    std::array<uint8_t, 64> want;
    for (int i = 0; i < 8; ++i) base::StoreLE64(want.data() + 8 * i, h[8 + i]);
    EXPECT_EQ(dt::Hex(dt::Hash<Digest>(m)), base::HexEncode(want)) << c.len;
  }
}

}  // namespace
}  // namespace quarlex::pow::x11::jh
