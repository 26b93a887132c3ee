/*
 * Answers lookups on the proof-of-work algorithms from one constant table indexed by algorithm id,
 * and implements the operations on algorithm masks. The id lookups go through ValidAlgo before
 * indexing, so an id outside 0 to 7 gives a fallback instead of a read past the table. Names are
 * views of string literals and stay valid for the whole run.
 */
#include "core/types/algo.h"

#include <array>
#include <bit>

namespace quarlex::types {

namespace {

// Rows must stand in id order because lookups use the id as the index: kTable[5] has to be the
// AlgoEquihash200 row.
constexpr std::array<AlgoSpec, NumAlgos> kTable = {{
    {AlgoSha256d, "sha256d", FamilyAsic, FormatBitcoin80, true, 0, 0},
    {AlgoScrypt, "scrypt", FamilyAsic, FormatBitcoin80, true, 0, 0},
    {AlgoKawpow, "kawpow", FamilyGpu, FormatKawpow, false, 0, 0},
    {AlgoX11, "x11", FamilyAsic, FormatBitcoin80, true, 0, 0},
    {AlgoGroestl, "groestl", FamilyGpu, FormatBitcoin80, true, 0, 0},
    {AlgoEquihash200, "equihash200", FamilyAsic, FormatZcash, false, 200, 9},
    {AlgoEquihash144, "equihash144", FamilyGpu, FormatZcash, false, 144, 5},
    {AlgoRandomx, "randomx", FamilyCpu, FormatMonero, false, 0, 0},
}};

constexpr std::string_view kUnknown = "unknown";

}  // namespace

std::string_view ParentFormat::String() const {
  switch (Value) {
    case FormatBitcoin80:
      return "bitcoin80";
    case FormatKawpow:
      return "kawpow";
    case FormatZcash:
      return "zcash";
    case FormatMonero:
      return "monero";
    default:
      return kUnknown;
  }
}

AlgoSpec Algo(int id) {
  if (ValidAlgo(id)) return kTable[id];
  // Format 0 equals FormatBitcoin80, so this row looks like it has a real format; AlgoParentFormat
  // returns 255 instead.
  return AlgoSpec{id, kUnknown, -1, ParentFormat{0}, false, 0, 0};
}

std::string_view AlgoName(int id) { return ValidAlgo(id) ? kTable[id].Name : kUnknown; }

int AlgoFamily(int id) { return ValidAlgo(id) ? kTable[id].Family : -1; }

ParentFormat AlgoParentFormat(int id) { return ValidAlgo(id) ? kTable[id].Format : FormatUnknown; }

bool AlgoDirect(int id) { return ValidAlgo(id) && kTable[id].Direct; }

std::optional<int> AlgoFromName(std::string_view name) {
  for (const AlgoSpec& row : kTable) {
    if (row.Name == name) return row.ID;
  }
  return std::nullopt;
}

std::string_view FamilyName(int family) {
  switch (family) {
    case FamilyAsic:
      return "asic";
    case FamilyGpu:
      return "gpu";
    case FamilyCpu:
      return "cpu";
    default:
      return kUnknown;
  }
}

// The mask drops bits 8 and up: 0x1FF has nine bits set but counts as 8.
int AlgoMask::Count() const { return std::popcount(static_cast<unsigned>(Bits & 0xFF)); }

std::vector<int> AlgoMask::List() const {
  std::vector<int> ids;
  for (int id = 0; id < NumAlgos; ++id) {
    if (Has(id)) ids.push_back(id);
  }
  return ids;
}

std::vector<std::string_view> AlgoMask::Names() const {
  std::vector<std::string_view> names;
  for (int id : List()) names.push_back(AlgoName(id));
  return names;
}

AlgoMask MaskOf(std::span<const int> ids) {
  uint16_t bits = 0;
  for (int id : ids) {
    // The check also keeps the shift count in 0 to 7; {3, 9} gives 0x08.
    if (ValidAlgo(id)) bits |= static_cast<uint16_t>(1u << id);
  }
  return AlgoMask(bits);
}

}  // namespace quarlex::types
