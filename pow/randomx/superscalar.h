#pragma once
// SuperscalarHash: generation of the random integer programs that turn cache
// lines into dataset items, by simulating a three-port superscalar CPU, and
// their execution.

#include <array>
#include <cstdint>
#include <vector>

#include "pow/randomx/blake.h"

namespace quarlex::pow::randomx {

inline constexpr int kSuperscalarLatency = 170;
inline constexpr int kSuperscalarMaxSize = 512;

// Compact executable form of one generated instruction.
struct ssOp {
  enum : uint8_t {
    kIsubR = 0,
    kIxorR = 1,
    kIaddRs = 2,
    kImulR = 3,
    kIrorC = 4,
    kIaddC = 5,
    kIxorC = 6,
    kImulhR = 7,
    kIsmulhR = 8,
    kImulRcp = 9,
  };
  uint8_t op = 0;
  uint8_t dst = 0;
  uint8_t src = 0;
  uint64_t imm = 0;
};

struct ssProgram {
  std::vector<ssOp> ops;
  int addressReg = 0;
  int instrCount = 0;

  // Runs the program on the registers in place.
  void execute(uint64_t r[8]) const;
};

// Instruction types of the generator, numbered as in the program self-check
// encoding.
enum class ssType : uint8_t {
  ISUB_R = 0,
  IXOR_R = 1,
  IADD_RS = 2,
  IMUL_R = 3,
  IROR_C = 4,
  IADD_C7 = 5,
  IXOR_C7 = 6,
  IADD_C8 = 7,
  IXOR_C8 = 8,
  IADD_C9 = 9,
  IXOR_C9 = 10,
  IMULH_R = 11,
  ISMULH_R = 12,
  IMUL_RCP = 13,
  INVALID = 255,
};

// One generated instruction as the generator records it.
struct ssInstruction {
  ssType opcode = ssType::INVALID;
  int dst = -1;
  int src = -1;
  uint8_t mod = 0;
  uint32_t imm32 = 0;
};

// High 64 bits of the unsigned and of the signed 128-bit product.
inline uint64_t mulh(uint64_t a, uint64_t b) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(a) * b) >> 64);
}
inline uint64_t smulh(uint64_t a, uint64_t b) {
  return static_cast<uint64_t>(
      (static_cast<__int128>(static_cast<int64_t>(a)) * static_cast<int64_t>(b)) >> 64);
}

// floor(2^(63 + b) / divisor), b = bit length of divisor; divisor is neither 0
// nor a power of two.
uint64_t reciprocal(uint32_t divisor);

// Generates the next program from the generator. `raw`, when given, receives
// the instructions in their generated form (dst, src with src = dst when the
// instruction has no source).
ssProgram generateSuperscalar(blakeGenerator& gen, std::vector<ssInstruction>* raw = nullptr);

// The 8-byte self-check encoding of a generated program: type, dst, src, mod,
// imm32 little-endian per instruction.
std::vector<uint8_t> encodeSuperscalar(const std::vector<ssInstruction>& prog);

}  // namespace quarlex::pow::randomx
