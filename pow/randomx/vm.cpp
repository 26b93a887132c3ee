/*
 * Turns an input into a 32-byte digest by running a chain of generated programs, each seeded from
 * the register file the one before it left behind. For each program a seed is expanded into
 * entropy and raw instructions, these are lowered to bytecode, and the loop then carries
 * scratchpad lines and dataset items through the registers and back into the scratchpad. All
 * stages work on one vmState, so a program must be set up before its loop runs. The scratchpad and
 * the rounding mode carry over from program to program, while the integer registers start each one
 * at zero.
 */
#include "pow/randomx/vm.h"

#include <bit>
#include <cstring>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "pow/randomx/aes.h"
#include "pow/randomx/blake.h"
#include "pow/randomx/fp.h"
#include "pow/randomx/jit.h"
#include "pow/randomx/superscalar.h"

namespace quarlex::pow::randomx {

static_assert(std::endian::native == std::endian::little,
              "the scratchpad is read and written as host words");

namespace {

// Instruction kinds in opcode order; each takes as many consecutive opcodes
// as its frequency.
enum kind : uint8_t {
  IADD_RS,
  IADD_M,
  ISUB_R,
  ISUB_M,
  IMUL_R,
  IMUL_M,
  IMULH_R,
  IMULH_M,
  ISMULH_R,
  ISMULH_M,
  IMUL_RCP,
  INEG_R,
  IXOR_R,
  IXOR_M,
  IROR_R,
  IROL_R,
  ISWAP_R,
  FSWAP_R,
  FADD_R,
  FADD_M,
  FSUB_R,
  FSUB_M,
  FSCAL_R,
  FMUL_R,
  FDIV_M,
  FSQRT_R,
  CBRANCH,
  CFROUND,
  ISTORE,
  kKinds,
};

// Indexed by kind, so the order must match the enum. Running sums give the opcode ranges: IADD_RS
// takes 0 to 15, IADD_M the next seven, 16 to 22, and ISUB_R 23 to 38.
constexpr int kFrequency[kKinds] = {
    16, 7,  16, 7,  16, 4, 4,  1, 4, 1,  // IADD_RS .. ISMULH_M
    8,  2,  15, 5,  8,  2, 4,            // IMUL_RCP .. ISWAP_R
    4,  16, 5,  16, 5,  6, 32, 4, 6,     // FSWAP_R .. FSQRT_R
    25, 1,  16,                          // CBRANCH, CFROUND, ISTORE
};

struct opcodeTable {
  kind of[256];
};

const opcodeTable& opcodes() {
  static const opcodeTable t = [] {
    opcodeTable t{};
    int n = 0;
    for (int k = 0; k < kKinds; ++k) {
      for (int i = 0; i < kFrequency[k]; ++i) {
        // The bound keeps the write inside the table while n goes on counting, so the check below
        // still sees the true sum.
        if (n < 256) t.of[n] = static_cast<kind>(k);
        ++n;
      }
    }
    if (n != 256) base::Panic("randomx: frequency table does not sum to 256");
    return t;
  }();
  return t;
}

// Checked when the program starts, not at the first hash.
[[maybe_unused]] const opcodeTable& kStartupCheck = opcodes();

// Widens an immediate with its sign: 0xFFFFFFFF becomes 0xFFFFFFFFFFFFFFFF, so adding it modulo
// 2^64 subtracts 1.
inline uint64_t sext32(uint32_t x) {
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(x)));
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// The two signed 32-bit integers of a scratchpad word as doubles (exact).
inline void loadF(const uint8_t* p, double out[2]) {
  const uint64_t w = load64(p);
  // The low half goes to element 0: the word 0x00000001FFFFFFFF gives -1.0 and then 1.0.
  out[0] = static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(w)));
  out[1] = static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(w >> 32)));
}

// Drops the sign and the upper seven exponent bits, which the mask then supplies; the low four
// exponent bits and the fraction stay.
constexpr uint64_t kEKeepMask = 0x00FFFFFFFFFFFFFFULL;

// An E value: positive, with exponent and low fraction bits from the mask.
inline double maskE(double x, uint64_t mask) {
  return std::bit_cast<double>((std::bit_cast<uint64_t>(x) & kEKeepMask) | mask);
}

inline double xorBits(double x, uint64_t m) {
  return std::bit_cast<double>(std::bit_cast<uint64_t>(x) ^ m);
}

// Flips the sign and the low four exponent bits: 1.0 (0x3FF0...) becomes 0xBF00..., which is
// -2^-15.
constexpr uint64_t kFscalMask = 0x80F0000000000000ULL;

}  // namespace

// The scratchpad starts uninitialised; hash() fills it before any program reads it.
vmState::vmState() : pad(std::make_unique_for_overwrite<uint8_t[]>(kScratchpadL3)) {}
// Defined here because the header only forward-declares programCode, and the unique_ptr needs the
// complete type to delete it.
vmState::~vmState() = default;

// Decodes each 8-byte instruction in one forward pass, settling operand forms and address masks so
// that the interpreter need not look at them again. The pass also tracks register writes, from
// which each branch gets its target.
std::array<bytecode, kProgramSize> compile(std::span<const uint8_t, 8 * kProgramSize> instr) {
  const opcodeTable& table = opcodes();
  std::array<bytecode, kProgramSize> code{};
  // Index of the latest instruction that changed each integer register, or -1 if none has. A case
  // that writes an integer register must update it, or later branches get a wrong target.
  int lastWriter[8];
  for (int& w : lastWriter) w = -1;

  for (int i = 0; i < kProgramSize; ++i) {
    const uint8_t* in = instr.data() + 8 * i;
    const uint8_t opcode = in[0];
    const uint8_t d = in[1] % 8;
    const uint8_t s = in[2] % 8;
    const uint8_t mod = in[3];
    const uint32_t imm32 = base::LoadLE32(in + 4);
    const uint32_t loadMask = (mod % 4) != 0 ? kL1Mask : kL2Mask;
    bytecode& b = code[i];
    b.dst = d;
    b.src = s;
    b.imm = sext32(imm32);

    // A memory source: register-relative in L1/L2, or absolute in L3 when
    // the source is the destination.
    auto memSource = [&](uint8_t op) {
      b.op = op;
      if (s != d) {
        b.memReg = true;
        b.memMask = loadMask;
      } else {
        b.memReg = false;
        b.memMask = kL3Mask;
      }
    };
    // With equal registers the immediate replaces the source; otherwise ISUB_R and IXOR_R would
    // just clear the register.
    auto regOrImm = [&](uint8_t regOp, uint8_t immOp) { b.op = s != d ? regOp : immOp; };

    switch (table.of[opcode]) {
      case IADD_RS:
        b.op = bytecode::kIaddRs;
        b.shift = (mod >> 2) % 4;
        // Only r5 takes the displacement. The others need an explicit zero, because the
        // interpreter adds b.imm in every case.
        b.imm = d == 5 ? sext32(imm32) : 0;
        lastWriter[d] = i;
        break;
      case IADD_M:
        memSource(bytecode::kIaddM);
        lastWriter[d] = i;
        break;
      case ISUB_R:
        regOrImm(bytecode::kIsubR, bytecode::kIsubI);
        lastWriter[d] = i;
        break;
      case ISUB_M:
        memSource(bytecode::kIsubM);
        lastWriter[d] = i;
        break;
      case IMUL_R:
        regOrImm(bytecode::kImulR, bytecode::kImulI);
        lastWriter[d] = i;
        break;
      case IMUL_M:
        memSource(bytecode::kImulM);
        lastWriter[d] = i;
        break;
      case IMULH_R:
        b.op = bytecode::kImulhR;
        lastWriter[d] = i;
        break;
      case IMULH_M:
        memSource(bytecode::kImulhM);
        lastWriter[d] = i;
        break;
      case ISMULH_R:
        b.op = bytecode::kIsmulhR;
        lastWriter[d] = i;
        break;
      case ISMULH_M:
        memSource(bytecode::kIsmulhM);
        lastWriter[d] = i;
        break;
      case IMUL_RCP:
        // Zero and powers of two make the instruction a no-op. It then must not count as a write,
        // since that would move the target of a later branch on this register.
        if (imm32 != 0 && !std::has_single_bit(imm32)) {
          b.op = bytecode::kImulI;
          b.imm = reciprocal(imm32);
          lastWriter[d] = i;
        } else {
          b.op = bytecode::kNop;
        }
        break;
      case INEG_R:
        b.op = bytecode::kInegR;
        lastWriter[d] = i;
        break;
      case IXOR_R:
        regOrImm(bytecode::kIxorR, bytecode::kIxorI);
        lastWriter[d] = i;
        break;
      case IXOR_M:
        memSource(bytecode::kIxorM);
        lastWriter[d] = i;
        break;
      case IROR_R:
        regOrImm(bytecode::kIrorR, bytecode::kIrorI);
        // Replaces the sign-extended immediate with a rotate count from 0 to 63, which the
        // interpreter uses unmasked.
        b.imm = imm32 & 63;
        lastWriter[d] = i;
        break;
      case IROL_R:
        regOrImm(bytecode::kIrolR, bytecode::kIrolI);
        b.imm = imm32 & 63;
        lastWriter[d] = i;
        break;
      case ISWAP_R:
        if (s != d) {
          b.op = bytecode::kIswapR;
          lastWriter[d] = i;
          // A swap changes both registers, so both are recorded.
          lastWriter[s] = i;
        } else {
          b.op = bytecode::kNop;
        }
        break;
      case FSWAP_R:
        // Here the register number spans both groups: 0 to 3 are f0 to f3 and 4 to 7 are e0 to e3,
        // so 6 means e2.
        b.op = d < 4 ? bytecode::kFswapF : bytecode::kFswapE;
        b.dst = d % 4;
        break;
      case FADD_R:
      case FSUB_R:
      case FMUL_R:
        b.op = table.of[opcode] == FADD_R   ? bytecode::kFaddR
               : table.of[opcode] == FSUB_R ? bytecode::kFsubR
                                            : bytecode::kFmulR;
        b.dst = d % 4;
        b.src = s % 4;
        break;
      case FADD_M:
      case FSUB_M:
      case FDIV_M:
        b.op = table.of[opcode] == FADD_M   ? bytecode::kFaddM
               : table.of[opcode] == FSUB_M ? bytecode::kFsubM
                                            : bytecode::kFdivM;
        b.dst = d % 4;
        // The source is an integer register and the destination a floating-point one, so equal
        // numbers mean nothing special and the address is always register-relative.
        b.memReg = true;
        b.memMask = loadMask;
        break;
      case FSCAL_R:
        b.op = bytecode::kFscalR;
        b.dst = d % 4;
        break;
      case FSQRT_R:
        b.op = bytecode::kFsqrtR;
        b.dst = d % 4;
        break;
      case CBRANCH: {
        // The condition window is the eight bits from c up, with c from 8 to 23, so the mask fits
        // in 32 bits.
        const int c = (mod >> 4) + 8;
        b.op = bytecode::kCbranch;
        // Bit c is set so that each pass changes the window, and bit c-1 is cleared to limit
        // carries into it. As no instruction between target and branch writes the register, the
        // branch is taken at most twice in a row. With mod 0 and immediate 0, c is 8, the addend
        // 0x100 and the mask 0xFF00.
        b.imm = (sext32(imm32) | (uint64_t{1} << c)) & ~(uint64_t{1} << (c - 1));
        b.memMask = 255u << c;
        b.target = static_cast<int16_t>(lastWriter[d]);
        // Counting the branch as a write to every register stops later branches from jumping back
        // across it, so loops never nest.
        for (int& w : lastWriter) w = i;
        break;
      }
      case CFROUND:
        b.op = bytecode::kCfround;
        b.imm = imm32 & 63;
        break;
      case ISTORE:
        b.op = bytecode::kIstore;
        // The upper four bits of mod select L3 when they are 14 or 15, whatever the low two bits
        // say.
        b.memMask = (mod >> 4) >= 14 ? kL3Mask : loadMask;
        break;
      case kKinds:
        base::Panic("randomx: bad opcode table");
    }
  }
  return code;
}

namespace {

// One instruction's effect, selected at compile time.
struct interpreter {
  vmState& vm;
  uint64_t* r;
  uint8_t* pad;
  int pc;

  // The sum wraps at 64 bits before masking. The masks clear the low three bits and reach at most
  // 0x1FFFF8, so an 8-byte access is aligned within the scratchpad and ends inside it.
  uint8_t* addr(const bytecode& b) const {
    return pad + (((b.memReg ? r[b.src] : 0) + b.imm) & b.memMask);
  }

  template <class Fn>
  void fp2(double (&reg)[4][2], const bytecode& b, double x0, double x1, Fn fn) {
    const uint32_t mode = vm.fprc;
    reg[b.dst][0] = fn(reg[b.dst][0], x0, mode);
    reg[b.dst][1] = fn(reg[b.dst][1], x1, mode);
  }

  // Instantiated once per operation, keeping only the matching statement. No statement matches
  // kNop, so it does nothing.
  template <int Op>
  void step(const bytecode& b) {
    // Bound for floating-point operations too, where dst is 0 to 3 and the reference goes unused.
    uint64_t& d = r[b.dst];
    if constexpr (Op == bytecode::kIaddRs) d += (r[b.src] << b.shift) + b.imm;
    if constexpr (Op == bytecode::kIaddM) d += load64(addr(b));
    if constexpr (Op == bytecode::kIsubR) d -= r[b.src];
    if constexpr (Op == bytecode::kIsubI) d -= b.imm;
    if constexpr (Op == bytecode::kIsubM) d -= load64(addr(b));
    if constexpr (Op == bytecode::kImulR) d *= r[b.src];
    if constexpr (Op == bytecode::kImulI) d *= b.imm;
    if constexpr (Op == bytecode::kImulM) d *= load64(addr(b));
    if constexpr (Op == bytecode::kImulhR) d = mulh(d, r[b.src]);
    if constexpr (Op == bytecode::kImulhM) d = mulh(d, load64(addr(b)));
    if constexpr (Op == bytecode::kIsmulhR) d = smulh(d, r[b.src]);
    if constexpr (Op == bytecode::kIsmulhM) d = smulh(d, load64(addr(b)));
    if constexpr (Op == bytecode::kInegR) d = ~d + 1;
    if constexpr (Op == bytecode::kIxorR) d ^= r[b.src];
    if constexpr (Op == bytecode::kIxorI) d ^= b.imm;
    if constexpr (Op == bytecode::kIxorM) d ^= load64(addr(b));
    if constexpr (Op == bytecode::kIrorR) d = std::rotr(d, static_cast<int>(r[b.src] & 63));
    if constexpr (Op == bytecode::kIrorI) d = std::rotr(d, static_cast<int>(b.imm));
    if constexpr (Op == bytecode::kIrolR) d = std::rotl(d, static_cast<int>(r[b.src] & 63));
    if constexpr (Op == bytecode::kIrolI) d = std::rotl(d, static_cast<int>(b.imm));
    if constexpr (Op == bytecode::kIswapR) std::swap(d, r[b.src]);
    if constexpr (Op == bytecode::kFswapF) std::swap(vm.f[b.dst][0], vm.f[b.dst][1]);
    if constexpr (Op == bytecode::kFswapE) std::swap(vm.e[b.dst][0], vm.e[b.dst][1]);
    if constexpr (Op == bytecode::kFaddR) fp2(vm.f, b, vm.a[b.src][0], vm.a[b.src][1], fpAdd);
    if constexpr (Op == bytecode::kFsubR) fp2(vm.f, b, vm.a[b.src][0], vm.a[b.src][1], fpSub);
    if constexpr (Op == bytecode::kFmulR) fp2(vm.e, b, vm.a[b.src][0], vm.a[b.src][1], fpMul);
    if constexpr (Op == bytecode::kFaddM || Op == bytecode::kFsubM || Op == bytecode::kFdivM) {
      double m[2];
      loadF(addr(b), m);
      if constexpr (Op == bytecode::kFaddM) fp2(vm.f, b, m[0], m[1], fpAdd);
      if constexpr (Op == bytecode::kFsubM) fp2(vm.f, b, m[0], m[1], fpSub);
      if constexpr (Op == bytecode::kFdivM) {
        // Masking makes the divisor positive and nonzero, whatever the scratchpad holds.
        fp2(vm.e, b, maskE(m[0], vm.eMask[0]), maskE(m[1], vm.eMask[1]), fpDiv);
      }
    }
    if constexpr (Op == bytecode::kFscalR) {
      vm.f[b.dst][0] = xorBits(vm.f[b.dst][0], kFscalMask);
      vm.f[b.dst][1] = xorBits(vm.f[b.dst][1], kFscalMask);
    }
    if constexpr (Op == bytecode::kFsqrtR) {
      const uint32_t mode = vm.fprc;
      vm.e[b.dst][0] = fpSqrt(vm.e[b.dst][0], mode);
      vm.e[b.dst][1] = fpSqrt(vm.e[b.dst][1], mode);
    }
    if constexpr (Op == bytecode::kCbranch) {
      // The addition happens whether or not the branch is taken. The loop in execute() increments
      // pc afterwards, so setting it to the target resumes one instruction later.
      d += b.imm;
      // Taken: continue after the target (-1: from the first instruction).
      if ((d & b.memMask) == 0) pc = b.target;
    }
    if constexpr (Op == bytecode::kCfround) {
      // The mode stays in force across iterations and programs until the next CFROUND. Rotating
      // 0x30 right by 4 gives 3, so mode 3.
      vm.fprc = static_cast<uint32_t>(std::rotr(r[b.src], static_cast<int>(b.imm)) & 3);
    }
    if constexpr (Op == bytecode::kIstore) {
      // Unlike in the loads, the destination register forms the address and the source register
      // holds the data.
      store64(pad + ((d + b.imm) & b.memMask), r[b.src]);
    }
  }

  // A binary tree of conditional branches over the operation: programs run
  // 2048 times each, and the conditional-branch predictor learns their
  // sequence far better than an indirect jump through a table.
  template <int Lo, int Hi>
  void dispatch(const bytecode& b) {
    if constexpr (Hi - Lo == 1) {
      step<Lo>(b);
    } else {
      // Operation 34 is compared with 17, 26, 30, 32, 33 and 34 before its step runs.
      constexpr int kMid = (Lo + Hi) / 2;
      if (b.op < kMid) {
        dispatch<Lo, kMid>(b);
      } else {
        dispatch<kMid, Hi>(b);
      }
    }
  }
};

}  // namespace

void execute(vmState& vm) {
  interpreter in{vm, vm.r, vm.pad.get(), 0};
  for (in.pc = 0; in.pc < kProgramSize; ++in.pc) {
    // The upper bound is exclusive and must stay one past the highest operation number.
    in.dispatch<0, bytecode::kIstore + 1>(vm.code[in.pc]);
  }
}

programSetup setupProgram(vmState& vm, std::span<const uint8_t, 64> seed) {
  // Fills 2176 bytes: 16 entropy words followed by the 256 instructions.
  bestAes().fillAes4Rx4(seed.data(), vm.prog.data(), vm.prog.size());
  uint64_t ent[16];
  for (int i = 0; i < 16; ++i) ent[i] = base::LoadLE64(vm.prog.data() + 8 * i);

  // Small positive constants in [1, 2^32): 52 fraction bits and an exponent
  // of 0..31.
  for (int i = 0; i < 4; ++i) {
    for (int h = 0; h < 2; ++h) {
      const uint64_t w = ent[2 * i + h];
      vm.a[i][h] =
          std::bit_cast<double>((w & ((uint64_t{1} << 52) - 1)) | (((w >> 59) + 1023) << 52));
    }
  }
  programSetup s;
  s.ma = static_cast<uint32_t>(ent[8]) & kDatasetLineMask;
  // Left unmasked, since it first serves as a scratchpad address and the loop applies the masks.
  s.mx = static_cast<uint32_t>(ent[10]);
  // One entropy bit picks a register from each pair: rr[0] is 0 or 1, rr[1] is 2 or 3, up to
  // rr[3], which is 6 or 7.
  for (int k = 0; k < 4; ++k) s.rr[k] = 2 * k + static_cast<int>((ent[12] >> k) & 1);
  s.datasetOffset = ent[13] % kDatasetExtraItems;
  for (int h = 0; h < 2; ++h) {
    const uint64_t w = ent[14 + h];
    // Gives 22 low fraction bits and an exponent field from 0x300 to 0x3F0. With the four bits
    // maskE() keeps it reaches at most 0x3FF, so E values start out at 2^-255 or more and below 2.
    vm.eMask[h] = (w & 0x3FFFFF) | ((0x300 | ((w >> 60) << 4)) << 52);
  }
  vm.code =
      compile(std::span<const uint8_t, 8 * kProgramSize>(vm.prog.data() + 128, 8 * kProgramSize));
  return s;
}

void run(vmState& vm, const cache& c, std::span<const uint8_t, 64> seed) {
  runLoop(vm, c, setupProgram(vm, seed));
}

void runLoop(vmState& vm, const cache& c, const programSetup& s) {
  const int* rr = s.rr;
  const uint64_t datasetOffset = s.datasetOffset;
  uint32_t ma = s.ma;
  uint32_t mx = s.mx;
  std::memset(vm.r, 0, sizeof vm.r);
  // The registers are zero in the first iteration, so the entropy alone sets its addresses. Later
  // iterations start from zero and depend on the registers alone.
  uint32_t sp0 = mx;
  uint32_t sp1 = ma;
  uint8_t* pad = vm.pad.get();
  for (int it = 0; it < kProgramIterations; ++it) {
    const uint64_t mix = vm.r[rr[0]] ^ vm.r[rr[1]];
    // The mask selects a whole 64-byte line: sp0 supplies the integer registers, sp1 the f values
    // in its first half and the e values in its second.
    sp0 = (sp0 ^ static_cast<uint32_t>(mix)) & kScratchpadLineMask;
    sp1 = (sp1 ^ static_cast<uint32_t>(mix >> 32)) & kScratchpadLineMask;
    for (int k = 0; k < 8; ++k) vm.r[k] ^= load64(pad + sp0 + 8 * k);
    for (int k = 0; k < 4; ++k) {
      loadF(pad + sp1 + 8 * k, vm.f[k]);
      double ev[2];
      loadF(pad + sp1 + 32 + 8 * k, ev);
      vm.e[k][0] = maskE(ev[0], vm.eMask[0]);
      vm.e[k][1] = maskE(ev[1], vm.eMask[1]);
    }
    execute(vm);
    // The new address goes into mx, while the item below is read at the old ma. After the swap it
    // is used in the next iteration, so the order of these steps matters.
    mx = (mx ^ static_cast<uint32_t>(vm.r[rr[2]] ^ vm.r[rr[3]])) & kDatasetLineMask;
    uint64_t item[8];
    initDatasetItem(c, item, datasetOffset + ma / 64);
    for (int k = 0; k < 8; ++k) vm.r[k] ^= item[k];
    std::swap(mx, ma);
    // Must come before the floating-point store: when sp0 and sp1 name the same line, the later
    // write is the one that remains.
    for (int k = 0; k < 8; ++k) store64(pad + sp1 + 8 * k, vm.r[k]);
    for (int k = 0; k < 4; ++k) {
      for (int h = 0; h < 2; ++h) {
        // The result stays in f, so the register file of the last iteration holds f combined with
        // e.
        vm.f[k][h] = xorBits(vm.f[k][h], std::bit_cast<uint64_t>(vm.e[k][h]));
        store64(pad + sp0 + 16 * k + 8 * h, std::bit_cast<uint64_t>(vm.f[k][h]));
      }
    }
    sp0 = 0;
    sp1 = 0;
  }
}

std::array<uint8_t, 256> registerFile(const vmState& vm) {
  std::array<uint8_t, 256> out;
  uint8_t* p = out.data();
  for (int k = 0; k < 8; ++k) base::StoreLE64(p + 8 * k, vm.r[k]);
  auto putFloats = [](uint8_t* q, const double(&regs)[4][2]) {
    for (int k = 0; k < 4; ++k) {
      base::StoreLE64(q + 16 * k, std::bit_cast<uint64_t>(regs[k][0]));
      base::StoreLE64(q + 16 * k + 8, std::bit_cast<uint64_t>(regs[k][1]));
    }
  };
  putFloats(p + 64, vm.f);
  putFloats(p + 128, vm.e);
  putFloats(p + 192, vm.a);
  return out;
}

std::array<uint8_t, 32> hash(vmState& vm, const cache& c, std::span<const uint8_t> input) {
  const aesImpl& aes = bestAes();
  std::array<uint8_t, 64> seed = blake2bSum512(input);
  // The fill also advances seed to its last output, and the first program is generated from that
  // state, not from the input's digest.
  aes.fillAes1Rx4(seed.data(), vm.pad.get(), kScratchpadL3);
  // Clears the mode left by an earlier hash on this machine, which would otherwise change the
  // result.
  vm.fprc = 0;
  for (int p = 0; p < kProgramCount - 1; ++p) {
    run(vm, c, seed);
    seed = blake2bSum512(registerFile(vm));
  }
  // The last program runs outside the loop because its registers go into the final digest and not
  // into another seed.
  run(vm, c, seed);
  std::array<uint8_t, 256> rf = registerFile(vm);
  // The digest of the whole scratchpad replaces the a registers in the last 64 bytes before the
  // final hash.
  aes.hashAes1Rx4(vm.pad.get(), kScratchpadL3, rf.data() + 192);
  return blake2bSum256(rf);
}

}  // namespace quarlex::pow::randomx
