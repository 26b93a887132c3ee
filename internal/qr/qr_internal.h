#pragma once
// Steps of the QR encoder exposed for its tests and benchmarks; not for
// callers of the encoder.

#include <cstdint>
#include <vector>

#include "internal/qr/qr.h"

namespace quarlex::qr::detail {

// Product of two elements of GF(256) reduced by x^8 + x^4 + x^3 + x^2 + 1.
int gfMul(int x, int y);
// Coefficients of the Reed-Solomon generator of the given degree, from
// x^(degree-1) down to x^0 (the leading 1 is implicit).
std::vector<int> rsDivisor(int degree);
// Error-correction bytes of one block for the generator `divisor`.
base::Bytes rsRemainder(base::ByteView data, const std::vector<int>& divisor);
// The 15 format bits of level M with the given mask.
uint32_t qrFormatBits(int mask);
// The 18 version-information bits (versions 7 and above).
uint32_t qrVersionBits(int version);
// Version choice and the bit stream packed into data codewords (before error
// correction); the chosen version goes to `version`.
base::Result<base::Bytes> dataStream(base::ByteView data, int& version);
// Data codewords of a version at level M.
int dataCodewords(int version);

struct Access {
  // A fresh symbol of the version with its function patterns drawn and the
  // codewords placed, no mask applied yet.
  static QR NewGrid(int version, const base::Bytes& codewords);
  // Mask choice: the mask of lowest penalty, the lowest number on a tie.
  static int ChooseMask(QR& q);
  // Applies the mask, draws its format bits and drops the function marks.
  static void Finish(QR& q, int mask);
  // Encode with the mask forced instead of chosen by penalty; mask in 0..7.
  static base::Result<QR> EncodeWithMask(base::ByteView data, int mask);
  // Penalty score of the data's symbol with the given mask and its format bits.
  static int PenaltyWithMask(base::ByteView data, int mask);
};

}  // namespace quarlex::qr::detail
