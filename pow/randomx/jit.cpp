#include "pow/randomx/jit.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "pow/randomx/aes.h"
#include "pow/randomx/blake.h"
#include "pow/randomx/x86_writer.h"

#if defined(__x86_64__) || defined(_M_X64)
#define QUARLEX_RANDOMX_X86_64 1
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
        w.addImm(d, static_cast<int32_t>(static_cast<uint32_t>(o.imm)));
        break;
      case ssOp::kIxorC:
        w.xorImm(d, static_cast<int32_t>(static_cast<uint32_t>(o.imm)));
        break;
      case ssOp::kImulhR:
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

base::Result<std::shared_ptr<const itemCode>> itemCode::Compile(
    const uint64_t* cacheMem, const std::array<ssProgram, kCacheAccesses>& progs) {
  writer w;
  // Inner routine: item number in rcx; the registers start from it.
  w.lea(r8, mem{rcx, -1, 0, 1});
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
    w.mov(rcx, R(p.addressReg));
  }
  w.ret();

  // Outer routine, callable from C++: (out, itemNumber).
  const size_t outer = w.size();
  w.push(rbx);
  w.push(r12);
  w.push(r13);
  w.push(r14);
  w.push(r15);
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
