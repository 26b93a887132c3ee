#pragma once
// A small x86-64 instruction writer for the RandomX code generators: exactly
// the integer, SSE2 and control instructions they emit, encoded into a byte
// buffer. Registers are numbered as in the encoding (rax 0 ... r15 15, xmm0
// ... xmm15 likewise).

#include <cstdint>
#include <cstring>
#include <vector>

namespace quarlex::pow::randomx::x86 {

enum reg : uint8_t {
  rax = 0,
  rcx = 1,
  rdx = 2,
  rbx = 3,
  rsp = 4,
  rbp = 5,
  rsi = 6,
  rdi = 7,
  r8 = 8,
  r9 = 9,
  r10 = 10,
  r11 = 11,
  r12 = 12,
  r13 = 13,
  r14 = 14,
  r15 = 15,
};

// A memory operand [base + index * 2^scale + disp]; index -1 for none.
struct mem {
  int base;
  int index = -1;
  int scale = 0;
  int32_t disp = 0;
};

// Condition codes of Jcc.
enum cond : uint8_t { kZero = 0x4, kNotZero = 0x5 };

class writer {
 public:
  writer() { buf_.reserve(1 << 14); }

  const std::vector<uint8_t>& bytes() const { return buf_; }
  size_t size() const { return buf_.size(); }
  void clear() { buf_.clear(); }

  // Integer ALU, 64-bit: dst op= src.
  void add(int dst, int src) { rr(0x01, src, dst); }
  void sub(int dst, int src) { rr(0x29, src, dst); }
  void xor_(int dst, int src) { rr(0x31, src, dst); }
  void and_(int dst, int src) { rr(0x21, src, dst); }
  void or_(int dst, int src) { rr(0x09, src, dst); }
  void mov(int dst, int src) { rr(0x89, src, dst); }
  void xchg(int a, int b) { rr(0x87, b, a); }
  void imul(int dst, int src) { op({0x0F, 0xAF}, true, dst, src); }
  // 32-bit forms (the upper half of the destination becomes zero).
  void mov32(int dst, int src) { rr(0x89, src, dst, false); }
  void xor32(int dst, int src) { rr(0x31, src, dst, false); }

  // dst op= sign-extended imm32 (64-bit) or imm32 (32-bit forms).
  void addImm(int dst, int32_t imm) { aluImm(0, dst, imm, true); }
  void orImm(int dst, int32_t imm) { aluImm(1, dst, imm, true); }
  void andImm(int dst, int32_t imm) { aluImm(4, dst, imm, true); }
  void subImm(int dst, int32_t imm) { aluImm(5, dst, imm, true); }
  void xorImm(int dst, int32_t imm) { aluImm(6, dst, imm, true); }
  void and32Imm(int dst, int32_t imm) { aluImm(4, dst, imm, false); }
  void or32Imm(int dst, int32_t imm) { aluImm(1, dst, imm, false); }
  void testImm(int dst, int32_t imm) {
    op({0xF7}, true, 0, dst);
    imm32(imm);
  }
  void imulImm(int dst, int src, int32_t imm) {
    op({0x69}, true, dst, src);
    imm32(imm);
  }
  void movImm64(int dst, uint64_t imm) {
    rex(true, 0, 0, dst);
    buf_.push_back(static_cast<uint8_t>(0xB8 + (dst & 7)));
    imm64(imm);
  }
  void movImm32(int dst, uint32_t imm) {
    rex(false, 0, 0, dst);
    buf_.push_back(static_cast<uint8_t>(0xB8 + (dst & 7)));
    imm32(static_cast<int32_t>(imm));
  }

  // One-operand forms: rdx:rax = rax * src, unsigned and signed; negation.
  void mul(int src) { op({0xF7}, true, 4, src); }
  void imul1(int src) { op({0xF7}, true, 5, src); }
  void mul(const mem& m) { op({0xF7}, true, 4, m); }
  void imul1(const mem& m) { op({0xF7}, true, 5, m); }
  void neg(int dst) { op({0xF7}, true, 3, dst); }
  void dec32(int dst) { op({0xFF}, false, 1, dst); }

  // Rotations and shifts by cl or by an immediate.
  void rorCl(int dst) { op({0xD3}, true, 1, dst); }
  void rolCl(int dst) { op({0xD3}, true, 0, dst); }
  void rorImm(int dst, uint8_t n) { shiftImm(1, dst, n, true); }
  void rolImm(int dst, uint8_t n) { shiftImm(0, dst, n, true); }
  void shlImm(int dst, uint8_t n) { shiftImm(4, dst, n, true); }
  void shrImm(int dst, uint8_t n) { shiftImm(5, dst, n, true); }
  void shl32Imm(int dst, uint8_t n) { shiftImm(4, dst, n, false); }
  void shr32Imm(int dst, uint8_t n) { shiftImm(5, dst, n, false); }

  // Memory forms.
  void load(int dst, const mem& m) { op({0x8B}, true, dst, m); }
  void load32(int dst, const mem& m) { op({0x8B}, false, dst, m); }
  void store(const mem& m, int src) { op({0x89}, true, src, m); }
  void store32(const mem& m, int src) { op({0x89}, false, src, m); }
  void add(int dst, const mem& m) { op({0x03}, true, dst, m); }
  void sub(int dst, const mem& m) { op({0x2B}, true, dst, m); }
  void xor_(int dst, const mem& m) { op({0x33}, true, dst, m); }
  void imul(int dst, const mem& m) { op({0x0F, 0xAF}, true, dst, m); }
  void lea(int dst, const mem& m) { op({0x8D}, true, dst, m); }
  void lea32(int dst, const mem& m) { op({0x8D}, false, dst, m); }
  void prefetcht0(const mem& m) { op({0x0F, 0x18}, false, 1, m); }
  void callMem(const mem& m) { op({0xFF}, false, 2, m); }

  // SSE2 on two packed doubles.
  void addpd(int dst, int src) { sse(0x66, 0x58, dst, src); }
  void subpd(int dst, int src) { sse(0x66, 0x5C, dst, src); }
  void mulpd(int dst, int src) { sse(0x66, 0x59, dst, src); }
  void divpd(int dst, int src) { sse(0x66, 0x5E, dst, src); }
  void sqrtpd(int dst, int src) { sse(0x66, 0x51, dst, src); }
  void andps(int dst, int src) { sse(0, 0x54, dst, src); }
  void orps(int dst, int src) { sse(0, 0x56, dst, src); }
  void xorps(int dst, int src) { sse(0, 0x57, dst, src); }
  void shufpd(int dst, int src, uint8_t imm) {
    sse(0x66, 0xC6, dst, src);
    buf_.push_back(imm);
  }
  // Two signed 32-bit integers at m to two doubles.
  void cvtdq2pd(int dst, const mem& m) { sse(0xF3, 0xE6, dst, m); }
  void movups(int dst, const mem& m) { sse(0, 0x10, dst, m); }
  void movups(const mem& m, int src) { sse(0, 0x11, src, m); }
  void ldmxcsr(const mem& m) { op({0x0F, 0xAE}, false, 2, m); }
  void stmxcsr(const mem& m) { op({0x0F, 0xAE}, false, 3, m); }

  // Stack and control.
  void push(int r) {
    rex(false, 0, 0, r);
    buf_.push_back(static_cast<uint8_t>(0x50 + (r & 7)));
  }
  void pop(int r) {
    rex(false, 0, 0, r);
    buf_.push_back(static_cast<uint8_t>(0x58 + (r & 7)));
  }
  void call(int r) { op({0xFF}, false, 2, r); }
  void callRel(size_t target) {
    buf_.push_back(0xE8);
    rel32(target);
  }
  void ret() { buf_.push_back(0xC3); }
  // A conditional jump to an earlier (or later, when patched) offset.
  void jcc(cond c, size_t target) {
    buf_.push_back(0x0F);
    buf_.push_back(static_cast<uint8_t>(0x80 | c));
    rel32(target);
  }
  void jmp(size_t target) {
    buf_.push_back(0xE9);
    rel32(target);
  }

 private:
  static constexpr int kNoIndex = -1;

  void imm32(int32_t v) {
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    buf_.insert(buf_.end(), b, b + 4);
  }
  void imm64(uint64_t v) {
    uint8_t b[8];
    std::memcpy(b, &v, 8);
    buf_.insert(buf_.end(), b, b + 8);
  }
  void rel32(size_t target) {
    const int64_t rel = static_cast<int64_t>(target) - static_cast<int64_t>(buf_.size() + 4);
    imm32(static_cast<int32_t>(rel));
  }

  // REX prefix when any of its bits is needed.
  void rex(bool w, int r, int x, int b) {
    const uint8_t v = static_cast<uint8_t>(0x40 | (w ? 8 : 0) | ((r & 8) ? 4 : 0) |
                                           ((x & 8) ? 2 : 0) | ((b & 8) ? 1 : 0));
    if (v != 0x40) buf_.push_back(v);
  }

  void opcode(std::initializer_list<uint8_t> opc) { buf_.insert(buf_.end(), opc); }

  // opcode with a register r/m operand; regField is a register or /digit.
  void op(std::initializer_list<uint8_t> opc, bool w, int regField, int rm) {
    rex(w, regField, 0, rm);
    opcode(opc);
    buf_.push_back(static_cast<uint8_t>(0xC0 | ((regField & 7) << 3) | (rm & 7)));
  }

  // opcode with a memory operand.
  void op(std::initializer_list<uint8_t> opc, bool w, int regField, const mem& m) {
    rex(w, regField, m.index < 0 ? 0 : m.index, m.base);
    opcode(opc);
    modrm(regField, m);
  }

  void modrm(int regField, const mem& m) {
    const int base = m.base & 7;
    // rbp and r13 as a base have no form without displacement.
    int mod;
    if (m.disp == 0 && base != 5) {
      mod = 0;
    } else if (m.disp >= -128 && m.disp <= 127) {
      mod = 1;
    } else {
      mod = 2;
    }
    const bool sib = m.index >= 0 || base == 4;
    buf_.push_back(static_cast<uint8_t>((mod << 6) | ((regField & 7) << 3) | (sib ? 4 : base)));
    if (sib) {
      const int index = m.index >= 0 ? (m.index & 7) : 4;  // 4 without REX.X: no index
      buf_.push_back(static_cast<uint8_t>((m.scale << 6) | (index << 3) | base));
    }
    if (mod == 1) buf_.push_back(static_cast<uint8_t>(static_cast<int8_t>(m.disp)));
    if (mod == 2) imm32(m.disp);
  }

  void rr(uint8_t opc, int reg, int rm, bool w = true) { op({opc}, w, reg, rm); }

  void aluImm(int digit, int dst, int32_t imm, bool w) {
    if (imm >= -128 && imm <= 127) {
      op({0x83}, w, digit, dst);
      buf_.push_back(static_cast<uint8_t>(static_cast<int8_t>(imm)));
    } else {
      op({0x81}, w, digit, dst);
      imm32(imm);
    }
  }

  void shiftImm(int digit, int dst, uint8_t n, bool w) {
    op({0xC1}, w, digit, dst);
    buf_.push_back(n);
  }

  // SSE instruction: optional mandatory prefix, REX, 0F, opcode, ModRM.
  void sse(uint8_t prefix, uint8_t opc, int dst, int src) {
    if (prefix != 0) buf_.push_back(prefix);
    rex(false, dst, 0, src);
    buf_.push_back(0x0F);
    buf_.push_back(opc);
    buf_.push_back(static_cast<uint8_t>(0xC0 | ((dst & 7) << 3) | (src & 7)));
  }
  void sse(uint8_t prefix, uint8_t opc, int regField, const mem& m) {
    if (prefix != 0) buf_.push_back(prefix);
    rex(false, regField, m.index < 0 ? 0 : m.index, m.base);
    buf_.push_back(0x0F);
    buf_.push_back(opc);
    modrm(regField, m);
  }

  std::vector<uint8_t> buf_;
};

}  // namespace quarlex::pow::randomx::x86
