#pragma once
// The RandomX virtual machine in light mode: programs generated from the
// seed, compiled to a compact bytecode and interpreted over a 2 MiB
// scratchpad, with dataset items computed from the cache on demand.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "pow/randomx/cache.h"

namespace quarlex::pow::randomx {

inline constexpr int kProgramSize = 256;
inline constexpr int kProgramIterations = 2048;
inline constexpr int kProgramCount = 8;
inline constexpr uint32_t kScratchpadL3 = 2097152;
inline constexpr uint32_t kScratchpadL2 = 262144;
inline constexpr uint32_t kScratchpadL1 = 16384;
inline constexpr uint32_t kL1Mask = 0x3FF8;
inline constexpr uint32_t kL2Mask = 0x3FFF8;
inline constexpr uint32_t kL3Mask = 0x1FFFF8;
inline constexpr uint32_t kScratchpadLineMask = 0x1FFFC0;
inline constexpr uint32_t kDatasetLineMask = 0x7FFFFFC0;
inline constexpr uint64_t kDatasetExtraItems = 524288;
inline constexpr size_t kProgramBytes = 128 + 8 * kProgramSize;

// One compiled instruction.
struct bytecode {
  enum : uint8_t {
    kNop = 0,
    kIaddRs = 1,
    kIaddM = 2,
    kIsubR = 3,
    kIsubI = 4,
    kIsubM = 5,
    kImulR = 6,
    kImulI = 7,
    kImulM = 8,
    kImulhR = 9,
    kImulhM = 10,
    kIsmulhR = 11,
    kIsmulhM = 12,
    kInegR = 13,
    kIxorR = 14,
    kIxorI = 15,
    kIxorM = 16,
    kIrorR = 17,
    kIrorI = 18,
    kIrolR = 19,
    kIrolI = 20,
    kIswapR = 21,
    kFswapF = 22,
    kFswapE = 23,
    kFaddR = 24,
    kFaddM = 25,
    kFsubR = 26,
    kFsubM = 27,
    kFscalR = 28,
    kFmulR = 29,
    kFdivM = 30,
    kFsqrtR = 31,
    kCbranch = 32,
    kCfround = 33,
    kIstore = 34,
  };
  uint8_t op = kNop;
  uint8_t dst = 0;
  uint8_t src = 0;
  uint8_t shift = 0;
  bool memReg = false;
  uint32_t memMask = 0;  // address mask, or the branch condition mask
  uint64_t imm = 0;
  int16_t target = -1;  // a taken branch continues after this index
};

class programCode;

struct vmState {
  vmState();
  ~vmState();

  std::unique_ptr<uint8_t[]> pad;  // kScratchpadL3 bytes
  std::array<uint8_t, kProgramBytes> prog{};
  std::array<bytecode, kProgramSize> code{};
  uint64_t r[8] = {};
  double f[4][2] = {};
  double e[4][2] = {};
  double a[4][2] = {};
  uint64_t eMask[2] = {};
  uint32_t fprc = 0;
  // Machine code of the current program; made by hashCompiled on first use.
  std::unique_ptr<programCode> jit;
};

// Compiles the 256 instructions of a generated program (the bytes after its
// 128 bytes of entropy).
std::array<bytecode, kProgramSize> compile(std::span<const uint8_t, 8 * kProgramSize> instr);

// The values of one program's entropy that the loop uses.
struct programSetup {
  uint32_t ma = 0;
  uint32_t mx = 0;
  int rr[4] = {};              // the registers read for the scratchpad and dataset addresses
  uint64_t datasetOffset = 0;  // in items
};

// Generates a program from a 64-byte seed: fills vm.prog, vm.code, vm.a and
// vm.eMask and returns the rest of its entropy.
programSetup setupProgram(vmState& vm, std::span<const uint8_t, 64> seed);

// Interprets vm.code once.
void execute(vmState& vm);

// Runs vm.code through the 2048 iterations of the loop of setup: run()
// without the generation.
void runLoop(vmState& vm, const cache& c, const programSetup& setup);

// Generates, compiles and runs one program from a 64-byte seed.
void run(vmState& vm, const cache& c, std::span<const uint8_t, 64> seed);

// r0..r7, f0..f3, e0..e3, a0..a3 as little-endian words.
std::array<uint8_t, 256> registerFile(const vmState& vm);

// The RandomX hash of input under the cache's key.
std::array<uint8_t, 32> hash(vmState& vm, const cache& c, std::span<const uint8_t> input);

}  // namespace quarlex::pow::randomx
