/*
 * Tests the two helpers around a digest's Close, CheckClose and PadByte, and the BlockBuffer that
 * cuts a message into blocks. The buffer tests pass callables that count or record the blocks in
 * place of a real compression, so they see what Write hands over and what stays pending. Each
 * calls Reset before the first Write, since the buffer's bytes are unset on construction.
 */
#include "pow/x11/internal/digest/digest.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace quarlex::pow::x11::digest {
namespace {

TEST(CheckClose, AcceptsAndRefuses) {
  std::array<uint8_t, 80> big{};
  EXPECT_TRUE(CheckClose("Echo", std::span(big).first(64), 0).has_value());
  EXPECT_TRUE(CheckClose("Echo", big, 7).has_value());

  auto st = CheckClose("Echo", std::span(big).first(63), 0);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Echo Close: dst min length: 64, got 63");
  st = CheckClose("JHash", {}, 0);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "JHash Close: dst min length: 64, got 0");
  // The length is checked first.
  st = CheckClose("Cubed", {}, 9);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Cubed Close: dst min length: 64, got 0");
  st = CheckClose("Groest", big, 8);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Groest Close: extra bit count must be 0 to 7, got 8");
  st = CheckClose("Groest", big, 255);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Groest Close: extra bit count must be 0 to 7, got 255");
}

// For 0xa5 with 3 bits, the mask 0xe0 keeps 0xa0 and the padding bit 0x10 makes 0xb0; with 0 bits
// the value drops out entirely.
TEST(PadByte, ExtraBitsThenOne) {
  // {extraValue, extraCount, byte}
  const uint8_t cases[][3] = {
      {0x00, 0, 0x80}, {0xff, 0, 0x80}, {0xff, 1, 0xc0}, {0x7f, 1, 0x40}, {0xa5, 3, 0xb0},
      {0xa5, 4, 0xa8}, {0xff, 7, 0xff}, {0x01, 7, 0x01}, {0xfe, 7, 0xff},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PadByte(c[0], c[1]), c[2]) << int(c[0]) << " " << int(c[1]);
  }
}

TEST(BlockBuffer, PadZerosTheRestOfTheBlock) {
  BlockBuffer<32> buf;
  buf.Reset();
  std::array<uint8_t, 32> ones;
  ones.fill(0xff);
  int calls = 0;
  // 31 bytes wait in the block, then one completes it and five start the next:
  // every byte of the block has held 0xff.
  buf.Write(std::span(ones).first(31), [&](const uint8_t*) { calls++; });
  buf.Write(std::span(ones).first(6), [&](const uint8_t*) { calls++; });
  EXPECT_EQ(calls, 1);
  // Bytes 6 to 31 still hold 0xff from the completed block, so the comparison fails unless Pad
  // clears them.
  buf.Pad(0x80);
  std::array<uint8_t, 32> want{};
  std::fill_n(want.begin(), 5, 0xff);
  want[5] = 0x80;
  EXPECT_EQ(buf.Bytes(), want);
  // Pad writes into the block without counting its byte as message.
  EXPECT_EQ(buf.Size(), 5u);
}

// Feeding a message in random pieces hands exactly its whole blocks to the
// callable, in order, and leaves the rest pending.
template <size_t N>
void CheckBlocks(uint32_t seed) {
  std::mt19937 rng(seed);
  for (int trial = 0; trial < 200; trial++) {
    // Lengths run from 0 to 5N - 1, so empty messages and ones shorter than a block occur too.
    const size_t length = rng() % (5 * N);
    std::vector<uint8_t> msg(length);
    for (auto& b : msg) b = static_cast<uint8_t>(rng());
    BlockBuffer<N> buf;
    buf.Reset();
    std::vector<uint8_t> seen;
    auto compress = [&](const uint8_t* block) { seen.insert(seen.end(), block, block + N); };
    std::span<const uint8_t> rest(msg);
    while (!rest.empty()) {
      // A piece may be empty, or as long as 2N + 1 bytes, enough to complete a pending block and
      // still hand over a whole one straight from the input.
      const size_t take = std::min<size_t>(rest.size(), rng() % (2 * N + 2));
      buf.Write(rest.first(take), compress);
      rest = rest.subspan(take);
    }
    // Integer division rounds down to whole blocks: with N = 32 and length 100, 96 bytes are seen
    // and 4 stay pending.
    const size_t whole = length / N * N;
    ASSERT_EQ(seen.size(), whole) << "length " << length;
    EXPECT_TRUE(std::equal(seen.begin(), seen.end(), msg.begin()));
    ASSERT_EQ(buf.Size(), length - whole);
    EXPECT_TRUE(std::equal(msg.begin() + whole, msg.end(), buf.Bytes().begin()));
  }
}

TEST(BlockBuffer, HandsOverWholeBlocksInOrder) {
  CheckBlocks<32>(1);
  CheckBlocks<64>(2);
  // 72 is not a power of two, so block arithmetic by bit masks would fail here.
  CheckBlocks<72>(3);
  CheckBlocks<128>(4);
}

TEST(BlockBuffer, EmptyWriteWithoutPointer) {
  BlockBuffer<32> buf;
  buf.Reset();
  int calls = 0;
  buf.Write(std::span<const uint8_t>(), [&](const uint8_t*) { calls++; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(buf.Size(), 0u);
}

TEST(BlockBuffer, ResetForgetsPendingBytes) {
  BlockBuffer<32> buf;
  buf.Reset();
  std::array<uint8_t, 40> msg;
  msg.fill(0xab);
  int calls = 0;
  // The first 32 bytes go to the callable directly and the last 8 are stored.
  buf.Write(msg, [&](const uint8_t*) { calls++; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(buf.Size(), 8u);
  buf.Reset();
  EXPECT_EQ(buf.Size(), 0u);
  EXPECT_EQ(buf.Bytes(), (std::array<uint8_t, 32>{}));
}

}  // namespace
}  // namespace quarlex::pow::x11::digest
