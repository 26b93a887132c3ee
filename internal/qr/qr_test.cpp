/*
 * Checks the encoder's inner steps against fixed values, whole symbols against stored matrices and
 * SVG documents, and the written SVG through outside tools when they are installed. Access lets
 * the tests force a mask or read a penalty, so placement and mask choice can be checked apart.
 * Matrices and tie cases come in through .inc files, while the golden documents are read from
 * testdata at run time. Many inputs are built by length, since length alone decides the version.
 */
#include "internal/qr/qr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/hex.h"
#include "internal/qr/qr_internal.h"

namespace quarlex::qr {
namespace {

using detail::Access;

base::Bytes B(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// Deterministic content for tests that depend on length: the alphabet repeats, so byte 26 is 'a'
// again.
base::Bytes Filler(size_t n) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>('a' + i % 26);
  return b;
}

std::string Rows(const QR& q) {
  std::string s;
  for (const auto& row : q.Modules) {
    for (bool m : row) s += m ? '#' : '.';
    s += '\n';
  }
  return s;
}

// One reference symbol: input bytes in hex, the expected version, the mask to force, and the
// modules row by row with '#' for dark.
struct Oracle {
  const char* hex;
  int version;
  int mask;
  std::vector<std::string> rows;
};

const std::vector<Oracle>& Oracles() {
  static const std::vector<Oracle> kCases = {
#include "internal/qr/qrencode_matrices.inc"
  };
  return kCases;
}

// Lengths such as 26 and 27 sit on either side of a version edge: 26 bytes need 4 + 8 + 208 = 220
// of version 2's 224 bits, 27 need 228 and go to version 3.
TEST(QR, VersionBoundaries) {
  struct Case {
    size_t len;
    int version;
  } cases[] = {{0, 1}, {1, 1}, {14, 1}, {15, 2}, {26, 2}, {27, 3}, {62, 4}, {63, 5},
               {122, 7}, {123, 8}, {180, 9}, {181, 10}, {213, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    auto q = Encode(Filler(c.len));
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->Version, c.version);
    EXPECT_EQ(q->Size, 4 * c.version + 17);
    ASSERT_EQ(q->Modules.size(), static_cast<size_t>(q->Size));
    for (const auto& row : q->Modules) EXPECT_EQ(row.size(), static_cast<size_t>(q->Size));
  }
  // Starts one byte past the limit: 214 bytes need 4 + 16 + 1712 = 1732 bits and version 10 holds
  // 1728.
  for (size_t len : {214, 215, 1000, 100000}) {
    auto q = Encode(Filler(len));
    ASSERT_FALSE(q.has_value()) << len;
    EXPECT_TRUE(q.error().Is(ErrDataTooLong));
    EXPECT_EQ(q.error().Message(), "qr: data too long");
  }
}

TEST(QR, BitStream) {
  int v = 0;
  // Empty: mode 0100, count 0, terminator, then the pad bytes from 0xEC.
  auto empty = detail::dataStream({}, v);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(v, 1);
  // Version 1 has 16 data codewords: 40 00 covers mode, count and terminator, and 14 pad bytes
  // fill the rest.
  EXPECT_EQ(base::HexEncode(*empty), "4000ec11ec11ec11ec11ec11ec11ec11");

  // 14 bytes fill 124 of 128 bits: a 4-bit terminator and no pad byte.
  auto full = detail::dataStream(B("ABCDEFGHIJKLMN"), v);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(v, 1);
  // The 4-bit mode shifts everything by half a byte, so count 0e and 'A' (41) read as 40 e4 1.
  EXPECT_EQ(base::HexEncode(*full), "40e4142434445464748494a4b4c4d4e0");

  // 181 bytes: version 10 with a 16-bit count (0x00b5).
  auto big = detail::dataStream(Filler(181), v);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(v, 10);
  ASSERT_EQ(big->size(), 216u);
  EXPECT_EQ(base::HexEncode(base::ByteView(*big).first(3)), "400b56");
  // 4 + 16 + 1448 bits, terminator 4, to the byte: 184 bytes, then 32 pads.
  EXPECT_EQ((*big)[184], 0xEC);
  EXPECT_EQ((*big)[185], 0x11);
  EXPECT_EQ((*big)[215], 0x11);
  // 180 bytes stay at version 9 with an 8-bit count.
  auto nine = detail::dataStream(Filler(180), v);
  ASSERT_TRUE(nine.has_value());
  EXPECT_EQ(v, 9);
  EXPECT_EQ(base::HexEncode(base::ByteView(*nine).first(2)), "4b46");
}

TEST(QR, FieldAndCodeVectors) {
  EXPECT_EQ(detail::gfMul(0, 0x53), 0);
  EXPECT_EQ(detail::gfMul(1, 0x53), 0x53);
  EXPECT_EQ(detail::gfMul(0x80, 2), 0x1D);  // x^8 reduces by 0x11D
  EXPECT_EQ(detail::gfMul(0x53, 0xCA), detail::gfMul(0xCA, 0x53));
  EXPECT_EQ(detail::rsDivisor(10), (std::vector<int>{216, 194, 159, 111, 199, 94, 95, 113, 157, 193}));
  // Level bits 00 and mask 0 leave only the constant that is combined in at the end.
  EXPECT_EQ(detail::qrFormatBits(0), 0x5412u);
  EXPECT_EQ(detail::qrFormatBits(7), 0x4AA0u);
  EXPECT_EQ(detail::qrVersionBits(7), 0x07C94u);
  EXPECT_EQ(detail::qrVersionBits(10), 0x0A4D3u);
  // A block followed by its remainder is a multiple of the generator: the
  // remainder of that whole codeword is zero.
  base::Bytes block = B("some block of data bytes");
  auto div = detail::rsDivisor(16);
  auto ecc = detail::rsRemainder(block, div);
  base::Bytes whole = block;
  whole.insert(whole.end(), ecc.begin(), ecc.end());
  auto rem = detail::rsRemainder(whole, div);
  EXPECT_EQ(rem, base::Bytes(16, 0));
}

TEST(QR, MatchesQrencodeAtItsMask) {
  std::vector<bool> seen(11, false);
  for (const auto& o : Oracles()) {
    auto data = base::HexDecode(o.hex);
    ASSERT_TRUE(data.has_value());
    SCOPED_TRACE(testing::Message() << data->size() << " bytes, version " << o.version << ", mask " << o.mask);
    // The mask is forced to the reference's own, so this test checks data, correction and
    // placement without depending on the penalty score.
    auto q = Access::EncodeWithMask(*data, o.mask);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->Version, o.version);
    std::string want;
    for (const auto& r : o.rows) want += r + "\n";
    EXPECT_EQ(Rows(*q), want);
    seen[static_cast<size_t>(o.version)] = true;
  }
  for (int v = 1; v <= 10; ++v) EXPECT_TRUE(seen[static_cast<size_t>(v)]) << "no case of version " << v;
}

// The 5 x 5 alignment pattern at centre (cx, cy): dark centre, light ring,
// dark border.
bool AlignmentAt(const QR& q, int cx, int cy) {
  for (int dy = -2; dy <= 2; ++dy)
    for (int dx = -2; dx <= 2; ++dx) {
      bool want = std::max(std::abs(dx), std::abs(dy)) != 1;
      if (q.Modules[static_cast<size_t>(cy + dy)][static_cast<size_t>(cx + dx)] != want) return false;
    }
  return true;
}

TEST(QR, AlignmentAndVersionInformation) {
  // Written out here rather than read from the encoder's table, so that a changed entry there
  // shows up.
  const std::vector<std::vector<int>> centres = {
      {}, {}, {6, 18}, {6, 22}, {6, 26}, {6, 30}, {6, 34}, {6, 22, 38}, {6, 24, 42}, {6, 26, 46}, {6, 28, 50}};
  // Indexed by version; each length from entry 1 on falls inside its version's range, and entry 0
  // is unused.
  const size_t lens[] = {0, 1, 20, 35, 50, 70, 90, 110, 140, 170, 200};
  for (int v = 1; v <= 10; ++v) {
    SCOPED_TRACE(v);
    auto q = Encode(Filler(lens[v]));
    ASSERT_TRUE(q.has_value());
    ASSERT_EQ(q->Version, v);
    const auto& c = centres[static_cast<size_t>(v)];
    int found = 0;
    for (size_t i = 0; i < c.size(); ++i)
      for (size_t j = 0; j < c.size(); ++j) {
        bool corner = (i == 0 && j == 0) || (i == 0 && j + 1 == c.size()) || (i + 1 == c.size() && j == 0);
        if (!corner && AlignmentAt(*q, c[i], c[j])) ++found;
      }
    // Patterns at three corners give way to the finders: two centres per axis leave 4 - 3 = 1,
    // three leave 9 - 3 = 6.
    EXPECT_EQ(found, v == 1 ? 0 : v < 7 ? 1 : 6);
    if (v >= 2 && v < 7) {
      EXPECT_TRUE(AlignmentAt(*q, c.back(), c.back()));
    }

    // Version information blocks: both copies from version 7 on.
    if (v >= 7) {
      uint32_t bits = detail::qrVersionBits(v);
      for (int i = 0; i < 18; ++i) {
        bool dark = (bits >> i) & 1;
        // Same mapping as drawVersionBits; Modules is indexed row first, so [b][a] is the copy
        // near the top-right finder and [a][b] the one near the bottom-left.
        int a = q->Size - 11 + i % 3, b = i / 3;
        EXPECT_EQ(q->Modules[static_cast<size_t>(b)][static_cast<size_t>(a)], dark) << i;
        EXPECT_EQ(q->Modules[static_cast<size_t>(a)][static_cast<size_t>(b)], dark) << i;
      }
    }
  }
}

// Two inputs where two masks tie for the lowest penalty: the lower mask
// number must win.
TEST(QR, TieGoesToTheLowerMask) {
  struct Case {
    const char* text;
    int low, high;
  } cases[] = {
#include "internal/qr/qr_ties.inc"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    base::Bytes data = B(c.text);
    int scores[8];
    for (int m = 0; m < 8; ++m) scores[m] = Access::PenaltyWithMask(data, m);
    int best = *std::min_element(std::begin(scores), std::end(scores));
    // Confirms that the stored input is a real tie for the lowest score; otherwise the comparison
    // below would prove nothing about ties.
    ASSERT_EQ(scores[c.low], best);
    ASSERT_EQ(scores[c.high], best);
    auto q = Encode(data);
    ASSERT_TRUE(q.has_value());
    auto forced = Access::EncodeWithMask(data, c.low);
    // QR keeps no mask number, so the choice is read from the modules: the result must equal the
    // symbol with the lower mask forced.
    EXPECT_EQ(Rows(*q), Rows(*forced));
  }
}

// A missing file gives an empty string, which GoldenSVG turns into a failure before comparing.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The automatic mask choice, pinned by two whole documents.
TEST(QR, GoldenSVG) {
  struct Case {
    const char* text;
    const char* file;
  } cases[] = {
      {"quarlex:tQ86sYcEmthrLbDfcVNTiPMWB321AQXLBD", "testdata/uri.svg"},
      {"quarlex:tQ86sYcEmthrLbDfcVNTiPMWB321AQXLBD?label=Savings%20jar", "testdata/uri_label.svg"},
  };
  for (const auto& c : cases) {
    auto q = Encode(B(c.text));
    ASSERT_TRUE(q.has_value());
    std::string want = ReadFile(c.file);
    ASSERT_FALSE(want.empty()) << c.file;
    EXPECT_EQ(q->SVG(), want) << c.file;
  }
}

TEST(QR, SVGForm) {
  auto q = Encode(B("A"));
  ASSERT_TRUE(q.has_value());
  std::string svg = q->SVGColors("#111111", "#eeeeee");
  EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 29 29\" shape-rendering=\"crispEdges\">"
                      "<rect width=\"29\" height=\"29\" fill=\"#eeeeee\"/><path fill=\"#111111\" d=\"M4 4h1v1h-1zM5 4h1v1h-1z",
                      0),
            0u)
      << svg.substr(0, 200);
  EXPECT_TRUE(svg.ends_with("h1v1h-1z\"/></svg>"));
  EXPECT_EQ(svg.find_first_of("\n\r\t"), std::string::npos);
  // One command per dark module.
  size_t dark = 0, cmds = 0;
  for (const auto& row : q->Modules)
    for (bool m : row) dark += m;
  // Counting works because the markup and these colours contain no capital M of their own.
  for (size_t p = svg.find('M'); p != std::string::npos; p = svg.find('M', p + 1)) ++cmds;
  EXPECT_EQ(cmds, dark);
  EXPECT_EQ(q->SVG(), q->SVGColors("#0a1128", "#ffffff"));
  auto again = Encode(B("A"));
  EXPECT_EQ(again->SVG(), q->SVG());
}

TEST(QR, AnyBytesEncode) {
  // Holds zero bytes, sequences that are not valid UTF-8, and markup characters; byte mode stores
  // them as they are.
  base::Bytes nasty = {0x00, 0xFF, 0xC0, 0x80, 0xED, 0xA0, 0x80, 0x00, '<', '"', '&'};
  auto q = Encode(nasty);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->Version, 1);
  base::Bytes all(213);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(255 - i);
  auto full = Encode(all);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->Version, 10);
}

// Decoding back with a general reader (rsvg-convert, zbarimg) gives the
// input text.
TEST(QR, DecodesBack) {
  // Both tools must be found; without them the test is skipped, not failed.
  if (std::system("command -v rsvg-convert >/dev/null 2>&1 && command -v zbarimg >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "rsvg-convert or zbarimg missing";
  auto dir = std::filesystem::temp_directory_path() / ("qr_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Lengths fall in versions 1, 4, 7 and 10, which covers symbols with and without version
  // information and both count widths.
  for (size_t len : {5, 43, 120, 213}) {
    std::string text;
    for (size_t i = 0; i < len; ++i) text += static_cast<char>('A' + (i * 7) % 26);
    auto q = Encode(B(text));
    ASSERT_TRUE(q.has_value());
    std::string svg = (dir / "q.svg").string(), png = (dir / "q.png").string();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // command reads it.
    std::ofstream(svg, std::ios::binary) << q->SVG();
    std::string cmd = "rsvg-convert -w 400 -h 400 -o '" + png + "' '" + svg + "' && zbarimg -q --raw '" + png + "' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Trailing newlines from the tool were stripped above; the text has only capital letters, so
    // nothing of it is lost.
    EXPECT_EQ(out, text) << len;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarlex::qr
