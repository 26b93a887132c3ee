/*
 * Translates two things into x86-64 machine code: the superscalar programs of a cache, once per
 * cache, and the bytecode of a virtual-machine program, anew for every run. hashCompiled drives a
 * hash: for each program it sets up the machine, and Run emits the loop into a buffer, installs it
 * in executable memory and calls it with a jitState that carries values in and out. On each
 * iteration that loop calls the cache's item routine with a private register convention, so the
 * two emitters must agree on which registers survive. Refused memory or missing item code yields
 * an error or an empty result.
 */
#include "pow/randomx/jit.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "pow/randomx/aes.h"
#include "pow/randomx/blake.h"
#include "pow/randomx/x86_writer.h"

#if defined(__x86_64__) || defined(_M_X64)
#define QUARLEX_RANDOMX_X86_64 1
#endif

// Generated code has no function-type signature in front of it, which
// clang's -fsanitize=function check reads before an indirect call (and faults
// on at the start of a mapping): the calls into it skip that check.
#if defined(__clang__)
#define QUARLEX_CALLS_GENERATED_CODE __attribute__((no_sanitize("function")))
#else
#define QUARLEX_CALLS_GENERATED_CODE
#endif

namespace quarlex::pow::randomx {

cpuFeatures hostFeatures() {
  cpuFeatures f;
#if defined(QUARLEX_RANDOMX_X86_64)
  __builtin_cpu_init();
  f.x86_64 = true;
  f.sse2 = __builtin_cpu_supports("sse2") != 0;
#endif
  return f;
}

bool jitSupported(const cpuFeatures& f) { return f.x86_64 && f.sse2; }

bool jitAvailable() {
  static const bool ok = jitSupported(hostFeatures());
  return ok;
}

namespace {

using namespace x86;

// RandomX register k lives in r8 + k.
constexpr int R(int k) { return r8 + k; }

// The calling convention's first two integer arguments.
#if defined(_WIN32)
constexpr int kArg0 = rcx;
constexpr int kArg1 = rdx;
#else
constexpr int kArg0 = rdi;
constexpr int kArg1 = rsi;
#endif

// Constants of the dataset item's start (as initDatasetItem).
constexpr uint64_t kItemMul = 6364136223846793005ULL;
constexpr uint64_t kItemXor[7] = {9298411001130361340ULL,  12065312585734608966ULL,
                                  9306329213124626780ULL,  5281919268842080866ULL,
                                  10536153434571861004ULL, 3398623926847679864ULL,
                                  9549104520008361294ULL};

// Emits p on r8 ... r15 with rax and rdx as scratch. It must leave rcx alone: Compile keeps the
// address of the current cache line there until the line is mixed in after the program.
void emitSuperscalar(writer& w, const ssProgram& p) {
  for (const ssOp& o : p.ops) {
    const int d = R(o.dst);
    const int s = R(o.src);
    switch (o.op) {
      case ssOp::kIsubR:
        w.sub(d, s);
        break;
      case ssOp::kIxorR:
        w.xor_(d, s);
        break;
      case ssOp::kIaddRs:
        w.lea(d, mem{d, s, static_cast<int>(o.imm & 3), 0});
        break;
      case ssOp::kImulR:
        w.imul(d, s);
        break;
      case ssOp::kIrorC:
        if ((o.imm & 63) != 0) w.rorImm(d, static_cast<uint8_t>(o.imm & 63));
        break;
      case ssOp::kIaddC:
        // The instruction sign-extends its 32-bit immediate to 64 bits, so o.imm has to be a
        // sign-extended 32-bit constant for the low half to be enough.
        w.addImm(d, static_cast<int32_t>(static_cast<uint32_t>(o.imm)));
        break;
      case ssOp::kIxorC:
        w.xorImm(d, static_cast<int32_t>(static_cast<uint32_t>(o.imm)));
        break;
      case ssOp::kImulhR:
        // The one-operand multiply takes rax and leaves the 128-bit product in rdx:rax; the high
        // half is the result.
        w.mov(rax, d);
        w.mul(s);
        w.mov(d, rdx);
        break;
      case ssOp::kIsmulhR:
        w.mov(rax, d);
        w.imul1(s);
        w.mov(d, rdx);
        break;
      case ssOp::kImulRcp:
        w.movImm64(rax, o.imm);
        w.imul(d, rax);
        break;
      default:
        base::Panic("randomx: bad superscalar operation");
    }
  }
}

}  // namespace

// Emits two routines into one mapping: the inner one at offset 0, where inner() points, and after
// it a wrapper that follows the C++ calling convention. The address of cacheMem is written into
// the code as a constant, so the code serves that one cache.
base::Result<std::shared_ptr<const itemCode>> itemCode::Compile(
    const uint64_t* cacheMem, const std::array<ssProgram, kCacheAccesses>& progs) {
  writer w;
  // Inner routine: item number in rcx; the registers start from it.
  w.lea(r8, mem{rcx, -1, 0, 1});
  // r0 = (itemNumber + 1) * kItemMul, so item 0 starts from kItemMul itself.
  w.movImm64(rax, kItemMul);
  w.imul(r8, rax);
  for (int k = 1; k < 8; ++k) {
    w.movImm64(rax, kItemXor[k - 1]);
    w.mov(R(k), r8);
    w.xor_(R(k), rax);
  }
  // rcx holds the register value that picks the next cache line.
  for (const ssProgram& p : progs) {
    w.and32Imm(rcx, static_cast<int32_t>(kCacheLineMask));
    w.shlImm(rcx, 6);
    w.movImm64(rax, reinterpret_cast<uint64_t>(cacheMem));
    w.add(rcx, rax);
    w.prefetcht0(mem{rcx});
    emitSuperscalar(w, p);
    for (int k = 0; k < 8; ++k) w.xor_(R(k), mem{rcx, -1, 0, 8 * k});
    // Read after the line has been mixed in, so the next address depends on the cache contents.
    w.mov(rcx, R(p.addressReg));
  }
  w.ret();

  // Outer routine, callable from C++: (out, itemNumber).
  const size_t outer = w.size();
  // r12 ... r15 hold r4 ... r7 in the inner routine and belong to the caller, as does rbx, which
  // keeps out across the call.
  w.push(rbx);
  w.push(r12);
  w.push(r13);
  w.push(r14);
  w.push(r15);
  // out is saved first: on Windows it arrives in rcx, which the next line overwrites.
  w.mov(rbx, kArg0);
  w.mov(rcx, kArg1);
  w.callRel(0);
  for (int k = 0; k < 8; ++k) w.store(mem{rbx, -1, 0, 8 * k}, R(k));
  w.pop(r15);
  w.pop(r14);
  w.pop(r13);
  w.pop(r12);
  w.pop(rbx);
  w.ret();

  auto m = execMemory::Map(w.size());
  if (!m) return base::Fail(m.error());
  if (auto st = (*m)->Install(w.bytes()); !st) return base::Fail(st.error());
  return std::shared_ptr<const itemCode>(new itemCode(std::move(*m), outer));
}

QUARLEX_CALLS_GENERATED_CODE
void itemCode::item(uint64_t out[8], uint64_t itemNumber) const {
  using fn = void (*)(uint64_t*, uint64_t);
  reinterpret_cast<fn>(const_cast<uint8_t*>(mem_->data() + outer_))(out, itemNumber);
}

std::shared_ptr<const itemCode> compileItems(const cache& c) {
  if (!jitAvailable() || !c.mem) return nullptr;
  auto code = itemCode::Compile(c.mem.get(), c.progs);
  return code ? *code : nullptr;
}

}  // namespace quarlex::pow::randomx

namespace quarlex::pow::randomx {
namespace {

using namespace x86;

constexpr int F(int k) { return 0 + k; }  // xmm0 ... xmm3
constexpr int E(int k) { return 4 + k; }  // xmm4 ... xmm7
constexpr int A(int k) { return 8 + k; }  // xmm8 ... xmm11
constexpr int kTmpX = 12;                 // a converted memory operand
constexpr int kEAnd = 13;                 // the bits of an E value kept from the integer
constexpr int kEOr = 14;                  // eMask
constexpr int kFscal = 15;                // the FSCAL_R pattern

// What the program routine reads and writes, at the offsets the generated
// code uses.
struct jitState {
  uint64_t r[8];
  double f[8];
  double e[8];
  double a[8];
  uint64_t eAnd[2];
  uint64_t eOr[2];
  uint64_t fscal[2];
  uint8_t* pad;
  const void* item;
  uint32_t mx;
  uint32_t ma;
  uint32_t fprc;
};
// offsetof is guaranteed only for standard-layout types, and the generated code relies on these
// offsets.
static_assert(std::is_standard_layout_v<jitState>);

#define QUARLEX_JIT_OFF(field) static_cast<int32_t>(offsetof(jitState, field))

// The stack frame below the saved registers.
constexpr int32_t kSaveR = 0;                   // r0 ... r7 around the item call
constexpr int32_t kStatePtr = 64;               // the jitState
constexpr int32_t kHostMxcsr = 72;              // the caller's MXCSR
constexpr int32_t kMxcsr = 76;                  // the program's MXCSR
constexpr int32_t kSaveXmm = 80;                // xmm6 ... xmm15
// 80 + 160 + 8 = 248: the return address and eight pushes take 72 bytes, and 72 + 248 = 320 is a
// multiple of 16.
constexpr int32_t kFrame = kSaveXmm + 160 + 8;  // keeps rsp 16-byte aligned
// Covers both the System V and the Windows convention; rsi and rdi, like xmm6 ... xmm15, belong to
// the caller on Windows only.
constexpr int kSavedGpr[] = {rbx, rbp, rsi, rdi, r12, r13, r14, r15};

// MXCSR with every exception masked, no flush to zero, and the rounding
// control of fprc (whose four values are MXCSR's own encoding).
constexpr int32_t kMxcsrBase = 0x1F80;

// The same mask in both halves, so one 64-bit and bounds sp0 and sp1 together.
constexpr uint64_t kSpMask = (uint64_t{kScratchpadLineMask} << 32) | kScratchpadLineMask;

// The scratchpad address of a load or store: rsi + (base + imm) & mask, with
// the offset computed in ecx; or rsi + (imm & mask) without a base register.
mem address(writer& w, const bytecode& b, int base) {
  if (b.op != bytecode::kIstore && !b.memReg) {
    return mem{rsi, -1, 0, static_cast<int32_t>(b.imm & b.memMask)};
  }
  w.lea32(rcx, mem{base, -1, 0, static_cast<int32_t>(static_cast<uint32_t>(b.imm))});
  // The 32-bit and zero-extends into rcx, so the offset can serve as a 64-bit index. The operand
  // has to be used before rcx changes again.
  w.and32Imm(rcx, static_cast<int32_t>(b.memMask));
  return mem{rsi, rcx, 0, 0};
}

// True when sign-extending the low 32 bits gives v back: all ones fits as -1, while 0x80000000
// does not, since it would become 0xFFFFFFFF80000000.
bool fitsImm32(uint64_t v) {
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))) == v;
}

int32_t imm32Of(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Emits one bytecode instruction on the register layout above, with rax, rcx, rdx and kTmpX as
// scratch. Where address() is an argument, its instructions come first, as C++ evaluates arguments
// before the call. at holds the code offsets of this instruction and the earlier ones, so branches
// can go backwards only.
void emitInstruction(writer& w, const bytecode& b, const std::array<size_t, kProgramSize + 1>& at) {
  const int d = R(b.dst);
  const int s = R(b.src);
  switch (b.op) {
    case bytecode::kNop:
      break;
    case bytecode::kIaddRs:
      w.lea(d, mem{d, s, b.shift, imm32Of(b.imm)});
      break;
    case bytecode::kIaddM:
      w.add(d, address(w, b, s));
      break;
    case bytecode::kIsubR:
      w.sub(d, s);
      break;
    case bytecode::kIsubI:
      w.subImm(d, imm32Of(b.imm));
      break;
    case bytecode::kIsubM:
      w.sub(d, address(w, b, s));
      break;
    case bytecode::kImulR:
      w.imul(d, s);
      break;
    case bytecode::kImulI:
      // imul sign-extends its immediate from 32 bits; a factor that this would change has to go
      // through rax.
      if (fitsImm32(b.imm)) {
        w.imulImm(d, d, imm32Of(b.imm));
      } else {
        w.movImm64(rax, b.imm);
        w.imul(d, rax);
      }
      break;
    case bytecode::kImulM:
      w.imul(d, address(w, b, s));
      break;
    case bytecode::kImulhR:
      w.mov(rax, d);
      w.mul(s);
      w.mov(d, rdx);
      break;
    case bytecode::kImulhM: {
      const mem m = address(w, b, s);
      w.mov(rax, d);
      w.mul(m);
      w.mov(d, rdx);
      break;
    }
    case bytecode::kIsmulhR:
      w.mov(rax, d);
      w.imul1(s);
      w.mov(d, rdx);
      break;
    case bytecode::kIsmulhM: {
      const mem m = address(w, b, s);
      w.mov(rax, d);
      w.imul1(m);
      w.mov(d, rdx);
      break;
    }
    case bytecode::kInegR:
      w.neg(d);
      break;
    case bytecode::kIxorR:
      w.xor_(d, s);
      break;
    case bytecode::kIxorI:
      w.xorImm(d, imm32Of(b.imm));
      break;
    case bytecode::kIxorM:
      w.xor_(d, address(w, b, s));
      break;
    case bytecode::kIrorR:
      w.mov32(rcx, s);
      w.rorCl(d);
      break;
    case bytecode::kIrorI:
      if ((b.imm & 63) != 0) w.rorImm(d, static_cast<uint8_t>(b.imm & 63));
      break;
    case bytecode::kIrolR:
      w.mov32(rcx, s);
      w.rolCl(d);
      break;
    case bytecode::kIrolI:
      if ((b.imm & 63) != 0) w.rolImm(d, static_cast<uint8_t>(b.imm & 63));
      break;
    case bytecode::kIswapR:
      w.xchg(d, s);
      break;
    case bytecode::kFswapF:
      w.shufpd(F(b.dst), F(b.dst), 1);
      break;
    case bytecode::kFswapE:
      w.shufpd(E(b.dst), E(b.dst), 1);
      break;
    case bytecode::kFaddR:
      w.addpd(F(b.dst), A(b.src));
      break;
    case bytecode::kFsubR:
      w.subpd(F(b.dst), A(b.src));
      break;
    case bytecode::kFmulR:
      w.mulpd(E(b.dst), A(b.src));
      break;
    case bytecode::kFaddM:
      w.cvtdq2pd(kTmpX, address(w, b, s));
      w.addpd(F(b.dst), kTmpX);
      break;
    case bytecode::kFsubM:
      w.cvtdq2pd(kTmpX, address(w, b, s));
      w.subpd(F(b.dst), kTmpX);
      break;
    case bytecode::kFdivM:
      w.cvtdq2pd(kTmpX, address(w, b, s));
      // Clears the sign and the seven highest exponent bits, then sets the bits of eMask, the same
      // treatment that the E registers get at the start of an iteration.
      w.andps(kTmpX, kEAnd);
      w.orps(kTmpX, kEOr);
      w.divpd(E(b.dst), kTmpX);
      break;
    case bytecode::kFscalR:
      w.xorps(F(b.dst), kFscal);
      break;
    case bytecode::kFsqrtR:
      w.sqrtpd(E(b.dst), E(b.dst));
      break;
    case bytecode::kCbranch:
      // The addition stays in d whether or not the branch is taken; it is taken when the bits
      // under memMask are all zero.
      w.addImm(d, imm32Of(b.imm));
      w.testImm(d, static_cast<int32_t>(b.memMask));
      // Taken: continue after the target, or at the first instruction.
      w.jcc(kZero, at[b.target + 1]);
      break;
    case bytecode::kCfround:
      // Rotates a copy of s, keeps two bits and puts them at bits 13 and 14 of MXCSR: a value of 1
      // gives 0x2000 | 0x1F80 = 0x3F80, rounding down. ldmxcsr loads from memory only, hence the
      // stack slot.
      w.mov(rax, s);
      if ((b.imm & 63) != 0) w.rorImm(rax, static_cast<uint8_t>(b.imm & 63));
      w.and32Imm(rax, 3);
      w.shl32Imm(rax, 13);
      w.or32Imm(rax, kMxcsrBase);
      w.store32(mem{rsp, -1, 0, kMxcsr}, rax);
      w.ldmxcsr(mem{rsp, -1, 0, kMxcsr});
      break;
    case bytecode::kIstore:
      w.store(address(w, b, d), s);
      break;
    default:
      base::Panic("randomx: bad bytecode");
  }
}

// The whole of one program's loop as a routine void(jitState*).
void emitProgram(writer& w, const std::array<bytecode, kProgramSize>& code,
                 const programSetup& setup, const uint64_t* cacheMem) {
  w.clear();
  for (int g : kSavedGpr) w.push(g);
  w.subImm(rsp, kFrame);
  for (int k = 0; k < 10; ++k) w.movups(mem{rsp, -1, 0, kSaveXmm + 16 * k}, 6 + k);
  w.store(mem{rsp, -1, 0, kStatePtr}, kArg0);
  w.stmxcsr(mem{rsp, -1, 0, kHostMxcsr});

  // The state pointer moves to rax because rcx and rdi, one of which is kArg0, are both
  // overwritten below.
  const int st = rax;
  w.mov(st, kArg0);
  w.load(rsi, mem{st, -1, 0, QUARLEX_JIT_OFF(pad)});
  for (int k = 0; k < 4; ++k) w.movups(A(k), mem{st, -1, 0, QUARLEX_JIT_OFF(a) + 16 * k});
  w.movups(kEAnd, mem{st, -1, 0, QUARLEX_JIT_OFF(eAnd)});
  w.movups(kEOr, mem{st, -1, 0, QUARLEX_JIT_OFF(eOr)});
  w.movups(kFscal, mem{st, -1, 0, QUARLEX_JIT_OFF(fscal)});
  w.load32(rcx, mem{st, -1, 0, QUARLEX_JIT_OFF(fprc)});
  w.shl32Imm(rcx, 13);
  w.or32Imm(rcx, kMxcsrBase);
  w.store32(mem{rsp, -1, 0, kMxcsr}, rcx);
  w.ldmxcsr(mem{rsp, -1, 0, kMxcsr});
  // rbp: mx in the low half, ma in the high half. rdi: the scratchpad
  // addresses sp0 (low) and sp1 (high), mx and ma at the start and zero
  // after every iteration.
  w.load32(rbp, mem{st, -1, 0, QUARLEX_JIT_OFF(mx)});
  w.load32(rcx, mem{st, -1, 0, QUARLEX_JIT_OFF(ma)});
  w.shlImm(rcx, 32);
  w.or_(rbp, rcx);
  w.mov(rdi, rbp);
  for (int k = 0; k < 8; ++k) w.xor32(R(k), R(k));
  w.movImm32(rbx, kProgramIterations);

  const size_t loop = w.size();
  // The low half of the two registers' xor goes into sp0 and the high half into sp1.
  w.mov(rax, R(setup.rr[0]));
  w.xor_(rax, R(setup.rr[1]));
  w.xor_(rdi, rax);
  w.movImm64(rax, kSpMask);
  w.and_(rdi, rax);
  w.mov32(rcx, rdi);
  w.add(rcx, rsi);
  for (int k = 0; k < 8; ++k) w.xor_(R(k), mem{rcx, -1, 0, 8 * k});
  w.mov(rcx, rdi);
  w.shrImm(rcx, 32);
  w.add(rcx, rsi);
  for (int k = 0; k < 4; ++k) w.cvtdq2pd(F(k), mem{rcx, -1, 0, 8 * k});
  for (int k = 0; k < 4; ++k) {
    w.cvtdq2pd(E(k), mem{rcx, -1, 0, 32 + 8 * k});
    w.andps(E(k), kEAnd);
    w.orps(E(k), kEOr);
  }

  std::array<size_t, kProgramSize + 1> at{};
  for (int i = 0; i < kProgramSize; ++i) {
    at[i] = w.size();
    emitInstruction(w, code[i], at);
  }
  at[kProgramSize] = w.size();

  // mx ^= r[rr2] ^ r[rr3], masked; the item at ma is read; then mx and ma
  // swap places.
  w.mov(rax, R(setup.rr[2]));
  w.xor_(rax, R(setup.rr[3]));
  w.mov32(rcx, rbp);
  w.xor32(rcx, rax);
  w.and32Imm(rcx, static_cast<int32_t>(kDatasetLineMask));
  w.shrImm(rbp, 32);
  w.shlImm(rcx, 32);
  w.or_(rbp, rcx);
  // The next iteration's item is known now: fetch the cache line its first
  // program reads while this iteration's item is computed.
  w.mov(rdx, rbp);
  w.shrImm(rdx, 32 + 6);
  w.movImm64(rax, setup.datasetOffset);
  w.add(rdx, rax);
  w.and32Imm(rdx, static_cast<int32_t>(kCacheLineMask));
  w.shlImm(rdx, 6);
  w.movImm64(rax, reinterpret_cast<uint64_t>(cacheMem));
  w.add(rdx, rax);
  w.prefetcht0(mem{rdx});
  w.mov32(rcx, rbp);
  w.shr32Imm(rcx, 6);
  w.movImm64(rax, setup.datasetOffset);
  w.add(rcx, rax);
  // The item comes back in r8 ... r15, the registers of r0 ... r7, so these are parked on the
  // stack and xored in afterwards.
  for (int k = 0; k < 8; ++k) w.store(mem{rsp, -1, 0, kSaveR + 8 * k}, R(k));
  w.load(rax, mem{rsp, -1, 0, kStatePtr});
  w.callMem(mem{rax, -1, 0, QUARLEX_JIT_OFF(item)});
  for (int k = 0; k < 8; ++k) w.xor_(R(k), mem{rsp, -1, 0, kSaveR + 8 * k});

  // r goes to sp1 first and f ^ e to sp0 second; when the two addresses coincide the second store
  // wins, so the order affects the result.
  w.mov(rcx, rdi);
  w.shrImm(rcx, 32);
  w.add(rcx, rsi);
  for (int k = 0; k < 8; ++k) w.store(mem{rcx, -1, 0, 8 * k}, R(k));
  w.mov32(rcx, rdi);
  w.add(rcx, rsi);
  for (int k = 0; k < 4; ++k) {
    w.xorps(F(k), E(k));
    w.movups(mem{rcx, -1, 0, 16 * k}, F(k));
  }
  w.xor32(rdi, rdi);
  w.dec32(rbx);
  w.jcc(kNotZero, loop);

  // Registers and rounding mode back to the state.
  w.load(rax, mem{rsp, -1, 0, kStatePtr});
  for (int k = 0; k < 8; ++k) w.store(mem{rax, -1, 0, QUARLEX_JIT_OFF(r) + 8 * k}, R(k));
  for (int k = 0; k < 4; ++k) {
    w.movups(mem{rax, -1, 0, QUARLEX_JIT_OFF(f) + 16 * k}, F(k));
    w.movups(mem{rax, -1, 0, QUARLEX_JIT_OFF(e) + 16 * k}, E(k));
  }
  // CFROUND may have changed the mode, and the next program starts in the mode this one ended in.
  w.stmxcsr(mem{rsp, -1, 0, kMxcsr});
  w.load32(rcx, mem{rsp, -1, 0, kMxcsr});
  w.shr32Imm(rcx, 13);
  w.and32Imm(rcx, 3);
  w.store32(mem{rax, -1, 0, QUARLEX_JIT_OFF(fprc)}, rcx);
  // The C++ caller expects its own rounding mode and exception masks back.
  w.ldmxcsr(mem{rsp, -1, 0, kHostMxcsr});
  for (int k = 0; k < 10; ++k) w.movups(6 + k, mem{rsp, -1, 0, kSaveXmm + 16 * k});
  w.addImm(rsp, kFrame);
  for (int i = 7; i >= 0; --i) w.pop(kSavedGpr[i]);
  w.ret();
}

#undef QUARLEX_JIT_OFF

// Room for the loop and 256 instructions of the longest encoding.
constexpr size_t kProgramCodeBytes = 32768;

}  // namespace

base::Result<std::unique_ptr<programCode>> programCode::Create() {
  if (!jitAvailable()) return base::Fail("randomx: no code generation on this machine");
  auto m = execMemory::Map(kProgramCodeBytes);
  if (!m) return base::Fail(m.error());
  return std::unique_ptr<programCode>(new programCode(std::move(*m)));
}

programCode::programCode(std::unique_ptr<execMemory> m)
    : mem_(std::move(m)), out_(std::make_unique<writer>()) {}

// Defined here, where writer is complete: the header only declares it, and unique_ptr needs the
// full type to delete it.
programCode::~programCode() = default;

QUARLEX_CALLS_GENERATED_CODE
base::Status programCode::Run(vmState& vm, const cache& c, const programSetup& setup) {
  if (!c.items) return base::Fail("randomx: the cache has no compiled items");
  emitProgram(*out_, vm.code, setup, c.mem.get());
  if (auto st = mem_->Install(out_->bytes()); !st) return st;

  // r, f and e carry results only: the routine zeroes r itself and loads f and e from the
  // scratchpad.
  jitState s{};
  for (int k = 0; k < 4; ++k) {
    s.a[2 * k] = vm.a[k][0];
    s.a[2 * k + 1] = vm.a[k][1];
  }
  s.eAnd[0] = s.eAnd[1] = 0x00FFFFFFFFFFFFFFULL;
  s.eOr[0] = vm.eMask[0];
  s.eOr[1] = vm.eMask[1];
  // As an xor pattern this flips the sign and the four lowest exponent bits: 1.0 (0x3FF0...)
  // becomes 0xBF00..., which is -2^-15.
  s.fscal[0] = s.fscal[1] = 0x80F0000000000000ULL;
  s.pad = vm.pad.get();
  s.item = c.items->inner();
  s.mx = setup.mx;
  s.ma = setup.ma;
  s.fprc = vm.fprc;
  using fn = void (*)(jitState*);
  reinterpret_cast<fn>(const_cast<uint8_t*>(mem_->data()))(&s);

  std::memcpy(vm.r, s.r, sizeof vm.r);
  for (int k = 0; k < 4; ++k) {
    vm.f[k][0] = s.f[2 * k];
    vm.f[k][1] = s.f[2 * k + 1];
    vm.e[k][0] = s.e[2 * k];
    vm.e[k][1] = s.e[2 * k + 1];
  }
  vm.fprc = s.fprc;
  return base::Ok();
}

std::optional<std::array<uint8_t, 32>> hashCompiled(vmState& vm, const cache& c,
                                                    std::span<const uint8_t> input) {
  if (!jitAvailable() || !c.items) return std::nullopt;
  // The code memory stays with the machine for later hashes. If it is refused, vm.jit stays null
  // and a later call tries again.
  if (!vm.jit) {
    auto p = programCode::Create();
    if (!p) return std::nullopt;
    vm.jit = std::move(*p);
  }
  const aesImpl& aes = bestAes();
  std::array<uint8_t, 64> seed = blake2bSum512(input);
  aes.fillAes1Rx4(seed.data(), vm.pad.get(), kScratchpadL3);
  // Each hash begins with rounding to nearest; between its programs the mode carries over.
  vm.fprc = 0;
  for (int p = 0; p < kProgramCount; ++p) {
    const programSetup setup = setupProgram(vm, seed);
    if (!vm.jit->Run(vm, c, setup)) return std::nullopt;
    if (p + 1 < kProgramCount) seed = blake2bSum512(registerFile(vm));
  }
  std::array<uint8_t, 256> rf = registerFile(vm);
  // The scratchpad digest replaces the last 64 of the 256 bytes before the final hash.
  aes.hashAes1Rx4(vm.pad.get(), kScratchpadL3, rf.data() + 192);
  return blake2bSum256(rf);
}

}  // namespace quarlex::pow::randomx
