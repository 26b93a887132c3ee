/*
 * Turns bytes into a finished QR symbol and writes it as SVG. Encode has codewordsFor pick the
 * version, pack the bit stream, add error correction and interleave the blocks; NewGrid draws the
 * function patterns and places the codewords, ChooseMask scores the eight masks and Finish applies
 * the winner. Function patterns must come before codewords, because `fn` tells placement and
 * masking which modules to leave alone. After Finish only Modules holds the symbol, and the SVG
 * writers read that.
 */
#include "internal/qr/qr.h"

#include <array>
#include <cstdlib>

#include "internal/qr/qr_internal.h"

namespace quarlex::qr {
namespace {

struct blockGroup {
  int blocks;
  int dataPerBlock;
};

// One row of the level-M version table: error-correction codewords per block,
// the block groups and the alignment-pattern centres. Every other figure of a
// version is derived from these.
struct qrVersion {
  int ecPerBlock;
  int groupCount;
  std::array<blockGroup, 2> groups;
  int alignCount;
  std::array<int, 3> align;
};

// Indexed directly by version, so row 0 is a placeholder. Version 8, for example, has 2 * 38 + 2 *
// 39 = 154 data and 4 * 22 = 88 correction codewords.
constexpr std::array<qrVersion, 11> kVersions = {{
    {0, 0, {{{0, 0}, {0, 0}}}, 0, {0, 0, 0}},
    {10, 1, {{{1, 16}, {0, 0}}}, 0, {0, 0, 0}},
    {16, 1, {{{1, 28}, {0, 0}}}, 2, {6, 18, 0}},
    {26, 1, {{{1, 44}, {0, 0}}}, 2, {6, 22, 0}},
    {18, 1, {{{2, 32}, {0, 0}}}, 2, {6, 26, 0}},
    {24, 1, {{{2, 43}, {0, 0}}}, 2, {6, 30, 0}},
    {16, 1, {{{4, 27}, {0, 0}}}, 2, {6, 34, 0}},
    {18, 1, {{{4, 31}, {0, 0}}}, 3, {6, 22, 38}},
    {22, 2, {{{2, 38}, {2, 39}}}, 3, {6, 24, 42}},
    {22, 2, {{{3, 36}, {2, 37}}}, 3, {6, 26, 46}},
    {26, 2, {{{4, 43}, {1, 44}}}, 3, {6, 28, 50}},
}};

constexpr int kMaxVersion = 10;

int countBits(int version) { return version < 10 ? 8 : 16; }

// Appends `n` low bits of `v`, most significant first.
void putBits(std::vector<bool>& bits, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) bits.push_back(((v >> i) & 1) != 0);
}

constexpr bool maskBit(int mask, int x, int y) {
  switch (mask) {
    case 0: return (x + y) % 2 == 0;
    case 1: return y % 2 == 0;
    case 2: return x % 3 == 0;
    case 3: return (x + y) % 3 == 0;
    case 4: return (y / 2 + x / 3) % 2 == 0;
    case 5: return (x * y) % 2 + (x * y) % 3 == 0;
    case 6: return ((x * y) % 2 + (x * y) % 3) % 2 == 0;
    default: return ((x + y) % 2 + (x * y) % 3) % 2 == 0;
  }
}

}  // namespace

constexpr int kMaxSize = 4 * kMaxVersion + 17;

// The eight mask patterns as row bit sets (bit x = column x) over the largest
// symbol; smaller symbols use the top-left corner.
constexpr std::array<std::array<uint64_t, kMaxSize>, 8> kMaskRows = [] {
  std::array<std::array<uint64_t, kMaxSize>, 8> t{};
  for (int m = 0; m < 8; ++m)
    for (int y = 0; y < kMaxSize; ++y)
      for (int x = 0; x < kMaxSize; ++x)
        if (maskBit(m, x, y)) t[static_cast<size_t>(m)][static_cast<size_t>(y)] |= uint64_t{1} << x;
  return t;
}();

// Works from the top bit of y down: z is doubled, reduced by 0x11D when its bit 7 falls out, and x
// is added by exclusive or. For 0x80 times 2, z reaches 0x80 and then 0x100 ^ 0x11D = 0x1D. Both
// arguments must be below 256.
constexpr int gfMulBits(int x, int y) {
  int z = 0;
  for (int i = 7; i >= 0; --i) {
    z = (z << 1) ^ ((z >> 7) * 0x11D);
    if ((y >> i) & 1) z ^= x;
  }
  return z;
}

// Powers of the generator 2 and their logarithms, for the error-correction
// inner loop (products equal to gfMul's).
struct gfTables {
  // Long enough that a sum of two logarithms, at most 254 + 254 = 508, indexes it without a modulo
  // 255.
  std::array<uint8_t, 512> exp{};
  std::array<int, 256> log{};
};
constexpr gfTables kGF = [] {
  gfTables t{};
  int v = 1;
  for (int i = 0; i < 255; ++i) {
    t.exp[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    t.log[static_cast<size_t>(v)] = i;
    v = gfMulBits(v, 2);
  }
  for (int i = 255; i < 512; ++i) t.exp[static_cast<size_t>(i)] = t.exp[static_cast<size_t>(i - 255)];
  return t;
}();

// Steps 1 and 2 of encoding: version choice and the bit stream packed into the
// data codewords. Returns the version through `version`.
base::Result<base::Bytes> detail::dataStream(base::ByteView data, int& version) {
  int v = 1;
  for (; v <= kMaxVersion; ++v) {
    // The terminator need not fit: 14 bytes take 4 + 8 + 112 = 124 of version 1's 128 bits, while
    // 15 take 132 and move on to version 2. The count width is recomputed per candidate since it
    // changes at version 10.
    size_t needed = 4 + static_cast<size_t>(countBits(v)) + 8 * data.size();
    if (needed <= 8 * static_cast<size_t>(detail::dataCodewords(v))) break;
  }
  if (v > kMaxVersion) return base::Fail(ErrDataTooLong);
  version = v;
  const size_t capacity = 8 * static_cast<size_t>(detail::dataCodewords(v));

  std::vector<bool> bits;
  bits.reserve(capacity);
  putBits(bits, 0b0100, 4);
  putBits(bits, static_cast<uint32_t>(data.size()), countBits(v));
  for (uint8_t b : data) putBits(bits, b, 8);
  size_t term = std::min<size_t>(4, capacity - bits.size());
  for (size_t i = 0; i < term; ++i) bits.push_back(false);
  while (bits.size() % 8 != 0) bits.push_back(false);
  // The stream is on a byte boundary here and the capacity is a multiple of 8, so whole pad bytes
  // end exactly at the capacity; the exclusive or flips between 0xEC and 0x11.
  for (uint8_t pad = 0xEC; bits.size() < capacity; pad ^= 0xEC ^ 0x11) putBits(bits, pad, 8);

  base::Bytes dataWords(capacity / 8, 0);
  for (size_t k = 0; k < bits.size(); ++k)
    if (bits[k]) dataWords[k / 8] |= static_cast<uint8_t>(1u << (7 - k % 8));
  return dataWords;
}

namespace {

// Steps 3 to 5: blocks, error correction and interleaving.
base::Result<base::Bytes> codewordsFor(base::ByteView data, int& version) {
  auto stream = detail::dataStream(data, version);
  if (!stream) return stream;
  const base::Bytes& dataWords = *stream;
  const qrVersion& ver = kVersions[static_cast<size_t>(version)];

  const std::vector<int> divisor = detail::rsDivisor(ver.ecPerBlock);
  // Views into dataWords, not copies, so `stream` has to outlive the interleaving below.
  std::vector<base::ByteView> blocks;
  std::vector<base::Bytes> ecc;
  size_t off = 0, longest = 0;
  for (int g = 0; g < ver.groupCount; ++g) {
    for (int b = 0; b < ver.groups[g].blocks; ++b) {
      size_t n = static_cast<size_t>(ver.groups[g].dataPerBlock);
      blocks.push_back(base::ByteView(dataWords).subspan(off, n));
      ecc.push_back(detail::rsRemainder(blocks.back(), divisor));
      off += n;
      longest = std::max(longest, n);
    }
  }

  base::Bytes out;
  out.reserve(dataWords.size() + blocks.size() * static_cast<size_t>(ver.ecPerBlock));
  // Column by column across the blocks, with short blocks dropping out at the end. In version 8
  // the blocks hold 38, 38, 39 and 39 bytes, so the last column takes bytes only from the third
  // and fourth.
  for (size_t m = 0; m < longest; ++m)
    for (const auto& blk : blocks)
      if (m < blk.size()) out.push_back(blk[m]);
  for (int o = 0; o < ver.ecPerBlock; ++o)
    for (const auto& e : ecc) out.push_back(e[static_cast<size_t>(o)]);
  return out;
}

}  // namespace

namespace detail {

int gfMul(int x, int y) { return gfMulBits(x, y); }

// Multiplies in one factor (x + root) per round, the roots being successive powers of 2. Degree 2
// goes from {0, 1} to {1, 1} and then {3, 2}, that is x^2 + 3x + 2. The degree must be at least 1,
// since result.back() needs an element.
std::vector<int> rsDivisor(int degree) {
  std::vector<int> result(static_cast<size_t>(degree), 0);
  result.back() = 1;
  int root = 1;
  for (int k = 0; k < degree; ++k) {
    for (size_t i = 0; i < result.size(); ++i) {
      result[i] = gfMul(result[i], root);
      // Ascending i matters: result[i + 1] must still hold its value from before this round.
      if (i + 1 < result.size()) result[i] ^= result[i + 1];
    }
    root = gfMul(root, 0x02);
  }
  return result;
}

// Long division as a shift register: each data byte joins the leading remainder byte to form the
// factor, the register moves up one place, and factor times divisor is added. Needs a non-empty
// divisor.
base::Bytes rsRemainder(base::ByteView data, const std::vector<int>& divisor) {
  base::Bytes result(divisor.size(), 0);
  std::vector<int> logDiv(divisor.size(), -1);
  for (size_t j = 0; j < divisor.size(); ++j)
    if (divisor[j] != 0) logDiv[j] = kGF.log[static_cast<size_t>(divisor[j] & 0xFF)];
  for (uint8_t b : data) {
    int factor = b ^ result[0];
    for (size_t i = 0; i + 1 < result.size(); ++i) result[i] = result[i + 1];
    result.back() = 0;
    // A zero factor would add nothing, and log[0] is no real logarithm.
    if (factor == 0) continue;
    const int lf = kGF.log[static_cast<size_t>(factor)];
    for (size_t j = 0; j < result.size(); ++j)
      if (logDiv[j] >= 0) result[j] ^= kGF.exp[static_cast<size_t>(logDiv[j] + lf)];
  }
  return result;
}

// Divides by the degree-10 polynomial 0x537 to get ten check bits; r stays below 2^10 because the
// exclusive or clears bit 10. Mask 0 has remainder 0, so its result is the bare constant 0x5412.
uint32_t qrFormatBits(int mask) {
  // Level M contributes the two bits 00.
  uint32_t data = static_cast<uint32_t>(mask & 7);
  uint32_t r = data;
  for (int i = 0; i < 10; ++i) r = (r << 1) ^ ((r >> 9) * 0x537);
  return ((data << 10) | r) ^ 0x5412;
}

// The same kind of division with twelve check bits and no final constant: version 7 gives 0x7000 |
// 0xC94 = 0x7C94.
uint32_t qrVersionBits(int version) {
  uint32_t r = static_cast<uint32_t>(version);
  for (int i = 0; i < 12; ++i) r = (r << 1) ^ ((r >> 11) * 0x1F25);
  return (static_cast<uint32_t>(version) << 12) | r;
}

int dataCodewords(int version) {
  const qrVersion& v = kVersions[static_cast<size_t>(version)];
  int n = 0;
  for (int g = 0; g < v.groupCount; ++g) n += v.groups[g].blocks * v.groups[g].dataPerBlock;
  return n;
}

base::Result<QR> Access::EncodeWithMask(base::ByteView data, int mask) {
  int version = 0;
  auto words = codewordsFor(data, version);
  if (!words) return base::Fail(words.error());
  QR q = NewGrid(version, *words);
  Finish(q, mask & 7);
  return q;
}

int Access::PenaltyWithMask(base::ByteView data, int mask) {
  int version = 0;
  auto words = codewordsFor(data, version);
  if (!words) return -1;
  QR q = NewGrid(version, *words);
  q.applyMask(mask & 7);
  q.drawFormatBits(mask & 7);
  return q.penalty();
}

}  // namespace detail

}  // namespace quarlex::qr

namespace quarlex::qr {

namespace detail {

QR Access::NewGrid(int version, const base::Bytes& codewords) {
  QR q;
  q.Version = version;
  q.Size = 4 * version + 17;
  q.grid.assign(static_cast<size_t>(q.Size), 0);
  q.fn.assign(static_cast<size_t>(q.Size), 0);
  q.drawFunctionPatterns();
  q.drawCodewords(codewords);
  return q;
}

void Access::Finish(QR& q, int mask) {
  // Needs `fn` and an unmasked grid: masking is an exclusive or, so a mask left applied would
  // combine with this one.
  q.applyMask(mask);
  q.drawFormatBits(mask);
  q.Modules.assign(static_cast<size_t>(q.Size), std::vector<bool>(static_cast<size_t>(q.Size), false));
  for (int y = 0; y < q.Size; ++y)
    for (int x = 0; x < q.Size; ++x)
      q.Modules[static_cast<size_t>(y)][static_cast<size_t>(x)] = (q.grid[static_cast<size_t>(y)] >> x) & 1;
  q.grid = {};
  q.fn = {};
}

int Access::ChooseMask(QR& q) {
  int best = -1, bestScore = 0;
  for (int mask = 0; mask < 8; ++mask) {
    q.applyMask(mask);
    // The format bits count towards the score, so each mask is judged with its own. Those of mask
    // 7 remain after the loop; Finish overwrites them.
    q.drawFormatBits(mask);
    int score = q.penalty();
    if (best < 0 || score < bestScore) {
      best = mask;
      bestScore = score;
    }
    q.applyMask(mask);  // exclusive or: a second application undoes it
  }
  return best;
}

}  // namespace detail

base::Result<QR> Encode(base::ByteView data) {
  int version = 0;
  auto words = codewordsFor(data, version);
  if (!words) return base::Fail(words.error());
  QR q = detail::Access::NewGrid(version, *words);
  detail::Access::Finish(q, detail::Access::ChooseMask(q));
  return q;
}

void QR::setFn(int x, int y, bool dark) {
  const uint64_t bit = uint64_t{1} << x;
  auto& row = grid[static_cast<size_t>(y)];
  row = dark ? (row | bit) : (row & ~bit);
  fn[static_cast<size_t>(y)] |= bit;
}

void QR::drawFunctionPatterns() {
  for (int i = 0; i < Size; ++i) {
    setFn(6, i, i % 2 == 0);
    setFn(i, 6, i % 2 == 0);
  }
  drawFinder(3, 3);
  drawFinder(Size - 4, 3);
  drawFinder(3, Size - 4);

  const qrVersion& ver = kVersions[static_cast<size_t>(Version)];
  const int n = ver.alignCount;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      // These three would fall on the finders. Two centres per axis leave 4 - 3 = 1 pattern, three
      // leave 9 - 3 = 6.
      if ((i == 0 && j == 0) || (i == 0 && j == n - 1) || (i == n - 1 && j == 0)) continue;
      int cx = ver.align[static_cast<size_t>(i)], cy = ver.align[static_cast<size_t>(j)];
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
          setFn(cx + dx, cy + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
    }
  }

  // Reserves the format modules in `fn` so that codewords pass them by; the real mask's bits are
  // written later.
  drawFormatBits(0);
  drawVersionBits();
}

void QR::drawFinder(int cx, int cy) {
  // Reaches 4 out instead of 3 to include the light separator; the part beyond the symbol is
  // clipped.
  for (int dy = -4; dy <= 4; ++dy) {
    for (int dx = -4; dx <= 4; ++dx) {
      int x = cx + dx, y = cy + dy;
      if (x < 0 || x >= Size || y < 0 || y >= Size) continue;
      int d = std::max(std::abs(dx), std::abs(dy));
      setFn(x, y, d != 2 && d != 4);
    }
  }
}

// Writes both copies of the 15 bits. The first bends round the top-left finder and steps over the
// timing lines: bit 5 is at y = 5, bit 6 at y = 7.
void QR::drawFormatBits(int mask) {
  const uint32_t bits = detail::qrFormatBits(mask);
  auto bit = [bits](int i) { return ((bits >> i) & 1) != 0; };
  for (int i = 0; i <= 5; ++i) setFn(8, i, bit(i));
  setFn(8, 7, bit(6));
  setFn(8, 8, bit(7));
  setFn(7, 8, bit(8));
  for (int i = 9; i < 15; ++i) setFn(14 - i, 8, bit(i));

  for (int i = 0; i <= 7; ++i) setFn(Size - 1 - i, 8, bit(i));
  for (int i = 8; i < 15; ++i) setFn(8, Size - 15 + i, bit(i));
  // Not a format bit: this module is dark under every mask.
  setFn(8, Size - 8, true);
}

void QR::drawVersionBits() {
  if (Version < 7) return;
  const uint32_t bits = detail::qrVersionBits(Version);
  for (int i = 0; i < 18; ++i) {
    bool dark = ((bits >> i) & 1) != 0;
    // One copy lies beside the top-right finder, its transpose above the bottom-left one. At
    // version 7, Size 45, bit 17 goes to column 36, row 5, and to column 5, row 36.
    int a = Size - 11 + i % 3, b = i / 3;
    setFn(a, b, dark);
    setFn(b, a, dark);
  }
}

void QR::drawCodewords(const base::Bytes& codewords) {
  const size_t total = 8 * codewords.size();
  size_t k = 0;
  for (int right = Size - 1; right >= 1; right -= 2) {
    // Column 6 is the vertical timing line; shifting by one makes the remaining pairs 5-4, 3-2 and
    // 1-0.
    if (right == 6) right = 5;
    // Size - 1 is a multiple of 4, so the first pair runs upward, and the shift keeps the
    // alternation: 8 up, 5 down, 3 up, 1 down.
    const bool upward = ((right + 1) & 2) == 0;
    for (int vert = 0; vert < Size; ++vert) {
      const int y = upward ? Size - 1 - vert : vert;
      for (int j = 0; j < 2; ++j) {
        const int x = right - j;
        // Modules left when the bits run out stay light here but are still masked later; version 2
        // has 359 free modules for 44 * 8 = 352 bits.
        if (((fn[static_cast<size_t>(y)] >> x) & 1) || k >= total) continue;
        if ((codewords[k / 8] >> (7 - k % 8)) & 1) grid[static_cast<size_t>(y)] |= uint64_t{1} << x;
        ++k;
      }
    }
  }
}

void QR::applyMask(int mask) {
  const auto& rows = kMaskRows[static_cast<size_t>(mask & 7)];
  const uint64_t all = (uint64_t{1} << Size) - 1;
  for (int y = 0; y < Size; ++y)
    grid[static_cast<size_t>(y)] ^= rows[static_cast<size_t>(y)] & ~fn[static_cast<size_t>(y)] & all;
}

namespace {

// Penalty of one line of n modules (bit i = module i): runs of five or more
// and finder-like windows.
int linePenalty(uint64_t line, int n) {
  // Finder-like sequences read from module i on: dark, light, dark, dark,
  // dark, light, dark, then four light, or the same backwards. Bit i of
  // `fwd`/`rev` stays set while every module i + k matches so far.
  constexpr bool kFinder[11] = {1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0};
  int score = 0;
  if (n >= 11) {
    uint64_t fwd = ~uint64_t{0}, rev = ~uint64_t{0};
    for (int k = 0; k < 11; ++k) {
      const uint64_t shifted = line >> k;
      fwd &= kFinder[k] ? shifted : ~shifted;
      rev &= kFinder[10 - k] ? shifted : ~shifted;
    }
    const uint64_t starts = (uint64_t{1} << (n - 10)) - 1;  // windows i = 0 .. n - 11
    score += 40 * (__builtin_popcountll(fwd & starts) + __builtin_popcountll(rev & starts));
  }
  const uint64_t all = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
  for (int x = 0; x < n;) {
    uint64_t same = ((line >> x) & 1) ? line : ~line & all;
    // Length of the run of equal modules starting at x.
    uint64_t rest = ~(same >> x);
    // `rest` is 0 only when all 64 bits match, and __builtin_ctzll(0) is undefined.
    int run = rest == 0 ? n - x : std::min(n - x, __builtin_ctzll(rest));
    // Three points for five in a row and one for each further module: a run of 7 gives 5.
    if (run >= 5) score += run - 2;
    x += run;
  }
  return score;
}

}  // namespace

int QR::penalty() const {
  const int n = Size;
  int score = 0, dark = 0;
  std::array<uint64_t, 64> cols{};
  for (int y = 0; y < n; ++y) {
    const uint64_t row = grid[static_cast<size_t>(y)];
    score += linePenalty(row, n);
    dark += __builtin_popcountll(row);
    for (uint64_t r = row; r != 0; r &= r - 1) cols[static_cast<size_t>(__builtin_ctzll(r))] |= uint64_t{1} << y;
  }
  for (int x = 0; x < n; ++x) score += linePenalty(cols[static_cast<size_t>(x)], n);
  // 2 x 2 blocks of one colour: vertical neighbours equal at x and x + 1 and
  // horizontal neighbours equal at x.
  const uint64_t pairs = (uint64_t{1} << (n - 1)) - 1;
  for (int y = 0; y + 1 < n; ++y) {
    const uint64_t a = grid[static_cast<size_t>(y)], b = grid[static_cast<size_t>(y + 1)];
    const uint64_t vert = ~(a ^ b);
    const uint64_t horiz = ~(a ^ (a >> 1));
    // Blocks may overlap: a uniform area 3 wide and 2 high counts twice, for 6 points.
    score += 3 * __builtin_popcountll(vert & (vert >> 1) & horiz & pairs);
  }
  // Whole-number division throughout: 43 percent dark is 7 away from 50, 7 / 5 = 1 step, 10
  // points; 46 percent costs nothing.
  const int p = 100 * dark / (n * n);
  score += std::abs(p - 50) / 5 * 10;
  return score;
}

std::string QR::SVG() const { return SVGColors("#0a1128", "#ffffff"); }

std::string QR::SVGColors(std::string_view dark, std::string_view light) const {
  // Four light modules of margin on each side, matched by the + 4 on the coordinates: version 1
  // gives 21 + 8 = 29.
  const std::string n = std::to_string(Size + 8);
  std::string out;
  out.reserve(200 + static_cast<size_t>(Size * Size) * 10);
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ";
  out += n;
  out += ' ';
  out += n;
  out += "\" shape-rendering=\"crispEdges\"><rect width=\"";
  out += n;
  out += "\" height=\"";
  out += n;
  out += "\" fill=\"";
  out += light;
  out += "\"/><path fill=\"";
  out += dark;
  out += "\" d=\"";
  for (int y = 0; y < Size; ++y) {
    const auto& row = Modules[static_cast<size_t>(y)];
    for (int x = 0; x < Size; ++x) {
      if (!row[static_cast<size_t>(x)]) continue;
      out += 'M';
      out += std::to_string(x + 4);
      out += ' ';
      out += std::to_string(y + 4);
      out += "h1v1h-1z";
    }
  }
  out += "\"/></svg>";
  return out;
}

}  // namespace quarlex::qr
