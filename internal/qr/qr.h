#pragma once
// QR code symbols for short byte strings (payment URIs): byte mode,
// error-correction level M, versions 1 to 10, the mask chosen by penalty
// score, written out as an SVG document.
//
// Encode and the SVG writers keep no shared mutable state (the version table
// is constant), so request threads may call them at once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace quarlex::qr {

// The data do not fit a version-10 symbol at level M (more than 213 bytes).
inline const base::Error ErrDataTooLong = base::Error::Fixed("qr: data too long");

struct QR;

namespace detail {
struct Access;
}

// An encoded symbol. Modules[y][x] is the module in row y (from the top) and
// column x (from the left); true is dark.
struct QR {
  int Version = 0;
  int Size = 0;
  std::vector<std::vector<bool>> Modules;

  // The symbol as SVG, dark "#0a1128" on light "#ffffff".
  std::string SVG() const;
  // The symbol as SVG with the given colours, written unchecked: callers pass
  // colour literals, never outside input.
  std::string SVGColors(std::string_view dark, std::string_view light) const;

 private:
  friend struct detail::Access;
  // While encoding the grid lives in one 64-bit word per row (bit x is column
  // x; at most 57 columns), so masks and penalty scans work a row at a time.
  // `grid` holds the dark modules, `fn` marks the function-pattern modules.
  // Both are emptied once the symbol is finished; only Modules remains.
  std::vector<uint64_t> grid;
  std::vector<uint64_t> fn;
  void drawFunctionPatterns();
  void drawFinder(int cx, int cy);
  void setFn(int x, int y, bool dark);
  void drawFormatBits(int mask);
  void drawVersionBits();
  void drawCodewords(const base::Bytes& codewords);
  void applyMask(int mask);
  int penalty() const;
};

// Encodes the bytes into the smallest version that holds them, with the mask
// of lowest penalty (the lowest mask number on a tie).
base::Result<QR> Encode(base::ByteView data);

}  // namespace quarlex::qr
