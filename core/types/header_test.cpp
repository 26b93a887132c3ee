/*
 * Checks the header's byte layout, its hash and the fields packed into Version. Bitcoin's genesis
 * header gives a known hash, and the layout tests change single fields of it and look at fixed
 * offsets.
 */
#include "core/types/header.h"

#include <gtest/gtest.h>

#include "internal/base/hex.h"

namespace quarlex::types {
namespace {

Header BitcoinGenesis() {
  Header h;
  h.Version = 1;
  h.MerkleRoot =
      *HashFromString("4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b");
  h.Time = 1231006505;
  h.Bits = 0x1d00ffff;
  h.Nonce = 2083236893;
  return h;
}

TEST(HeaderTest, BitcoinGenesisHash) {
  Header h = BitcoinGenesis();
  EXPECT_EQ(h.Hash().String(), "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f");
}

TEST(HeaderTest, ByteFormRoundTrip) {
  Header h = BitcoinGenesis();
  // This is 0x80010100 as an unsigned number, stored low byte first as 00 01 01 80.
  h.Version = -0x7ffeff00;  // negative versions keep their bits
  h.PrevBlock[0] = 0x11;
  h.PrevBlock[31] = 0x22;
  auto b = h.Bytes();
  EXPECT_EQ(base::HexEncode(std::span(b).first(4)), "00010180");
  // Offsets 4 and 35 are the first and last bytes of PrevBlock.
  EXPECT_EQ(b[4], 0x11);
  EXPECT_EQ(b[35], 0x22);
  // The time 1231006505 is 0x495fab29, again stored low byte first.
  EXPECT_EQ(base::HexEncode(std::span(b).subspan(68, 4)), "29ab5f49");

  base::Writer w;
  h.Serialize(w);
  EXPECT_EQ(w.Data(), base::Bytes(b.begin(), b.end()));

  // Only the first 80 bytes are read.
  base::Bytes longer(b.begin(), b.end());
  longer.push_back(0xFF);
  auto back = HeaderFromBytes(longer);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
}

TEST(HeaderTest, FromShortBytesFails) {
  auto b = BitcoinGenesis().Bytes();
  EXPECT_EQ(HeaderFromBytes({}).error().Message(), "EOF");
  // One byte short of a header: some data is there, so the error differs from that for empty
  // input.
  EXPECT_EQ(HeaderFromBytes(std::span(b).first(79)).error().Message(), "unexpected EOF");
}

TEST(HeaderTest, AlgoBitsAndFlag) {
  struct Case {
    int32_t version;
    int algo;
    bool aux;
  } cases[] = {
      {0x20000000 + 7 * 256, 7, false},
      {0x20000000 + 8 * 256, 8, false},
      {0x20000000 + 15 * 256, 15, false},
      {0x20010000, 0, true},
      {0x20010300, 3, true},
      {-1, 15, true},
  };
  // Multiplying by 256 moves the id into bits 8-11. Version -1 has every bit set, so it reads as
  // id 15 with the flag on.
  for (const Case& c : cases) {
    Header h;
    h.Version = c.version;
    EXPECT_EQ(h.Algo(), c.algo) << std::hex << c.version;
    EXPECT_EQ(h.IsAuxPow(), c.aux) << std::hex << c.version;
  }
}

TEST(HeaderTest, SetAlgoReplacesOnlyItsBits) {
  Header h;
  h.Version = static_cast<int32_t>(0xFFFFFFFF);
  h.SetAlgo(2);
  EXPECT_EQ(static_cast<uint32_t>(h.Version), 0xFFFFF2FFu);
  // 0x13 & 0xF is 3, so the higher bit of the id must not spill into bit 12.
  h.SetAlgo(0x13);  // only the low four bits count
  EXPECT_EQ(static_cast<uint32_t>(h.Version), 0xFFFFF3FFu);
  h.Version = 0x20010000;
  // The proof flag at bit 16 has to survive the change of id.
  h.SetAlgo(7);
  EXPECT_EQ(h.Version, 0x20010700);
  EXPECT_EQ(h.Algo(), 7);
}

}  // namespace
}  // namespace quarlex::types
