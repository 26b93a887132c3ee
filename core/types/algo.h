#pragma once
// The eight proof-of-work algorithms of the chain: ids, names, hardware
// families, the format of their merged-mining parents, whether they may be
// mined directly, and the Equihash parameters. The table is constant.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quarlex::types {

// Format of the parent chains that may merge-mine an algorithm. Any 8-bit
// value can be held; only 0..3 name a format.
struct ParentFormat {
  uint8_t Value = 0;

  constexpr ParentFormat() = default;
  constexpr explicit ParentFormat(uint8_t v) : Value(v) {}
  constexpr operator uint8_t() const { return Value; }

  // "bitcoin80", "kawpow", "zcash", "monero", else "unknown".
  std::string_view String() const;
};

inline constexpr ParentFormat FormatBitcoin80{0};  // 80-byte Bitcoin-style headers
inline constexpr ParentFormat FormatKawpow{1};     // 124-byte KawPoW headers
inline constexpr ParentFormat FormatZcash{2};      // Zcash-family Equihash headers
inline constexpr ParentFormat FormatMonero{3};     // Monero blocks
// What AlgoParentFormat gives for an id outside the table.
inline constexpr ParentFormat FormatUnknown{255};

inline constexpr int AlgoSha256d = 0;
inline constexpr int AlgoScrypt = 1;
inline constexpr int AlgoKawpow = 2;
inline constexpr int AlgoX11 = 3;
inline constexpr int AlgoGroestl = 4;
inline constexpr int AlgoEquihash200 = 5;
inline constexpr int AlgoEquihash144 = 6;
inline constexpr int AlgoRandomx = 7;
inline constexpr int NumAlgos = 8;

inline constexpr int FamilyAsic = 0;
inline constexpr int FamilyGpu = 1;
inline constexpr int FamilyCpu = 2;

struct AlgoSpec {
  int ID = 0;
  std::string_view Name;
  int Family = 0;
  ParentFormat Format;
  bool Direct = false;
  int EquihashN = 0;
  int EquihashK = 0;
};

// The id is in 0..7 (compared as unsigned, so negative ids are invalid).
constexpr bool ValidAlgo(int id) { return static_cast<unsigned>(id) < NumAlgos; }

// The row of id; for an invalid id a row with that ID, Name "unknown", Family
// -1, Format 0, not direct. Never choose a parent format from it without
// checking ValidAlgo first.
AlgoSpec Algo(int id);
std::string_view AlgoName(int id);      // "unknown" for an invalid id
int AlgoFamily(int id);                 // -1 for an invalid id
ParentFormat AlgoParentFormat(int id);  // FormatUnknown for an invalid id
bool AlgoDirect(int id);                // false for an invalid id
// The id whose name equals the text exactly (case-sensitive).
std::optional<int> AlgoFromName(std::string_view name);
// "asic", "gpu", "cpu", else "unknown".
std::string_view FamilyName(int family);

// A set of algorithms: bit i set means algorithm i is a member. Only bits 0..7
// carry meaning.
struct AlgoMask {
  uint16_t Bits = 0;

  constexpr AlgoMask() = default;
  constexpr AlgoMask(uint16_t bits) : Bits(bits) {}

  // Number of members (bits 0..7 only).
  int Count() const;
  // The id is valid and a member.
  bool Has(int id) const { return ValidAlgo(id) && (Bits >> id & 1) != 0; }
  // Member ids in ascending order.
  std::vector<int> List() const;
  // AlgoName of each id of List, in the same order.
  std::vector<std::string_view> Names() const;

  friend bool operator==(AlgoMask, AlgoMask) = default;
};

// All eight algorithms.
inline constexpr AlgoMask AllAlgos{0xFF};

// The mask with the bit of each valid id set; invalid ids are skipped.
AlgoMask MaskOf(std::span<const int> ids);
inline AlgoMask MaskOf(std::initializer_list<int> ids) {
  return MaskOf(std::span<const int>(ids.begin(), ids.size()));
}

}  // namespace quarlex::types
