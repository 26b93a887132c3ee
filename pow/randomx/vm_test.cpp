/*
 * Checks the machine from its parts upwards: AES rounds and fills, compiled bytecode, branch flow,
 * directed rounding in software, and finally whole hashes. Expected values come from published
 * vectors, hand-traced cases, the processor's own AES and rounding, and the randomx library. The
 * compile and execute tests share helpers that start from a program of no-ops and overwrite single
 * instructions, so each effect is seen alone.
 */
#include "pow/randomx/vm.h"

#include <gtest/gtest.h>
#include <randomx.h>

#include <atomic>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "internal/base/hex.h"
#include "pow/randomx/aes.h"
#include "pow/randomx/fp.h"
#include "pow/randomx/superscalar.h"
#include "pow/randomx/test_support.h"

namespace quarlex::pow::randomx {
namespace {

using testing::Bytes;
using testing::CacheStore;
using testing::FromHex;

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(RandomXAes, PublishedGeneratorIteration) {
  uint8_t state[64] = {};
  const auto head = FromHex("6c19536eb2de31b6c0065f7f116e86f960d8af0c57210a6584c3237b9d064dc7");
  std::memcpy(state, head.data(), 32);
  uint8_t out[64];
  // The state has four independent 16-byte columns. Only the first two are given values, so only
  // the first 32 output bytes are compared.
  softAes().fillAes1Rx4(state, out, 64);
  EXPECT_EQ(base::HexEncode(std::span<const uint8_t>(out, 32)),
            "fa89397dd6ca422513aeadba3f124b5540324c4ad4b6db434394307a17c833ab");
  // The state is left holding the last output.
  EXPECT_EQ(0, std::memcmp(state, out, 64));
}

TEST(RandomXAes, RoundsMatchFips197) {
  // FIPS-197 appendix B, round 1: the state after SubBytes, ShiftRows and
  // MixColumns of the initial round's output, then the round key.
  auto s = FromHex("193de3bea0f4e22b9ac68d2ae9f84808");
  const auto k = FromHex("a0fafe1788542cb123a339392a6c7605");
  aesEnc(s.data(), k.data());
  EXPECT_EQ(base::HexEncode(s), "a49c7ff2689f352b6b5bea43026a5049");
  // The decryption round and the bulk functions against AES-NI, where the
  // CPU has it.
  if (const aesImpl* hw = hardAes()) {
    std::mt19937_64 rng(1);
    std::vector<uint8_t> st(64), buf(64 * 40), a(64 * 40), b(64 * 40);
    for (auto& v : st) v = static_cast<uint8_t>(rng());
    for (auto& v : buf) v = static_cast<uint8_t>(rng());
    // Each implementation gets its own copy, because this fill updates the state it is given and
    // the final states are compared too.
    auto s1 = st, s2 = st;
    softAes().fillAes1Rx4(s1.data(), a.data(), a.size());
    hw->fillAes1Rx4(s2.data(), b.data(), b.size());
    EXPECT_EQ(a, b);
    EXPECT_EQ(s1, s2);
    // Both calls can share st, since this fill takes its seed as const.
    softAes().fillAes4Rx4(st.data(), a.data(), a.size());
    hw->fillAes4Rx4(st.data(), b.data(), b.size());
    EXPECT_EQ(a, b);
    uint8_t h1[64], h2[64];
    softAes().hashAes1Rx4(buf.data(), buf.size(), h1);
    hw->hashAes1Rx4(buf.data(), buf.size(), h2);
    EXPECT_EQ(0, std::memcmp(h1, h2, 64));
  }
}

// A program buffer of NOPs (ISWAP_R of a register with itself).
std::vector<uint8_t> NopProgram() {
  std::vector<uint8_t> p(8 * kProgramSize);
  // 116 is the first ISWAP_R opcode, and the zero register bytes make source and destination
  // equal. An all-zero buffer would not do, as opcode 0 is IADD_RS and doubles r0.
  for (int i = 0; i < kProgramSize; ++i) p[8 * i] = 116;
  return p;
}

// Writes the 8-byte encoding that compile() decodes: opcode, destination, source, mod, then the
// immediate in little-endian order.
void SetInstr(std::vector<uint8_t>& p, int i, uint8_t opcode, uint8_t dst, uint8_t src, uint8_t mod,
              uint32_t imm) {
  p[8 * i] = opcode;
  p[8 * i + 1] = dst;
  p[8 * i + 2] = src;
  p[8 * i + 3] = mod;
  base::StoreLE32(p.data() + 8 * i + 4, imm);
}

// The span has a fixed size and is built from the bare pointer, so p must hold at least 2048
// bytes.
std::array<bytecode, kProgramSize> Compile(const std::vector<uint8_t>& p) {
  return compile(std::span<const uint8_t, 8 * kProgramSize>(p.data(), 8 * kProgramSize));
}

TEST(RandomXCompile, OpcodeRangesAndReciprocal) {
  struct Case {
    uint8_t opcode;
    uint8_t dst, src;
    uint32_t imm;
    uint8_t want;
  };
  // Many cases sit at the edge of an opcode range, where a wrong frequency would shift the result:
  // 15 is the last IADD_RS and 16 the first IADD_M. Others pick a form by operands, such as 23
  // with equal registers, which becomes the immediate subtraction.
  const Case cases[] = {
      {0, 1, 2, 0, bytecode::kIaddRs},         {15, 1, 2, 0, bytecode::kIaddRs},
      {16, 1, 2, 0, bytecode::kIaddM},         {23, 1, 1, 0, bytecode::kIsubI},
      {38, 1, 2, 0, bytecode::kIsubR},         {70, 1, 2, 0, bytecode::kImulhM},
      {76, 1, 0, 0, bytecode::kNop},           {76, 1, 0, 1, bytecode::kNop},
      {83, 1, 0, 0x80000000u, bytecode::kNop}, {83, 1, 0, 3, bytecode::kImulI},
      {84, 1, 0, 0, bytecode::kInegR},         {116, 1, 1, 0, bytecode::kNop},
      {119, 1, 2, 0, bytecode::kIswapR},       {120, 3, 0, 0, bytecode::kFswapF},
      {123, 4, 0, 0, bytecode::kFswapE},       {203, 0, 0, 0, bytecode::kFmulR},
      {204, 0, 0, 0, bytecode::kFdivM},        {213, 0, 0, 0, bytecode::kFsqrtR},
      {214, 0, 0, 0, bytecode::kCbranch},      {238, 0, 0, 0, bytecode::kCbranch},
      {239, 0, 0, 0, bytecode::kCfround},      {240, 0, 0, 0, bytecode::kIstore},
      {255, 0, 0, 0, bytecode::kIstore},
  };
  for (const Case& c : cases) {
    auto p = NopProgram();
    SetInstr(p, 0, c.opcode, c.dst, c.src, 0, c.imm);
    const auto code = Compile(p);
    EXPECT_EQ(code[0].op, c.want) << "opcode " << int(c.opcode) << " imm " << c.imm;
    if (c.want == bytecode::kImulI && c.opcode == 83) {
      // For the divisor 3 this is 2^65 / 3 rounded down.
      EXPECT_EQ(code[0].imm, 12297829382473034410ULL);
    }
  }
}

TEST(RandomXCompile, MemoryMasks) {
  auto p = NopProgram();
  SetInstr(p, 0, 16, 1, 2, 1, 0);      // IADD_M, mod.mem 1: L1
  SetInstr(p, 1, 16, 1, 2, 0, 0);      // mod.mem 0: L2
  SetInstr(p, 2, 16, 3, 3, 1, 0);      // src = dst: absolute L3
  SetInstr(p, 3, 240, 1, 2, 0xE0, 0);  // ISTORE, mod.cond 14: L3
  SetInstr(p, 4, 240, 1, 2, 0xD1, 0);  // mod.cond 13, mod.mem 1: L1
  SetInstr(p, 5, 140, 1, 1, 0, 0);     // FADD_M never takes L3
  const auto code = Compile(p);
  EXPECT_EQ(code[0].memMask, kL1Mask);
  EXPECT_EQ(code[1].memMask, kL2Mask);
  EXPECT_EQ(code[2].memMask, kL3Mask);
  EXPECT_FALSE(code[2].memReg);
  EXPECT_EQ(code[3].memMask, kL3Mask);
  EXPECT_EQ(code[4].memMask, kL1Mask);
  // Source and destination are both 1 here, which would send an integer load to L3; mod 0 still
  // gives L2.
  EXPECT_EQ(code[5].memMask, kL2Mask);
  EXPECT_TRUE(code[5].memReg);
}

TEST(RandomXExecute, BranchTargets) {
  // r0 = 0xFF00 and a CBRANCH of r0 with mod.cond 0 and imm 0 (cimm 0x100):
  // taken once (r0 becomes 0x10000), then not taken.
  struct Case {
    bool writerBefore;  // an instruction writes r0 before the branch
    uint64_t wantR1;
  };
  for (const Case c : {Case{false, 0}, Case{true, 1}}) {
    vmState vm;
    auto p = NopProgram();
    // Equal registers select the immediate form, so each pass flips the low bit of r1 and its
    // final value shows how often instruction 0 ran.
    SetInstr(p, 0, 86, 1, 1, 0, 1);                      // IXOR_R r1 ^= 1
    // Leaves r0 unchanged but still counts as its last writer, which moves the branch target from
    // -1 to 1.
    if (c.writerBefore) SetInstr(p, 1, 86, 0, 0, 0, 0);  // IXOR_R r0 ^= 0
    SetInstr(p, 2, 214, 0, 0, 0, 0);                     // CBRANCH r0
    vm.code = Compile(p);
    EXPECT_EQ(vm.code[2].target, c.writerBefore ? 1 : -1);
    // Set directly because execute(), unlike runLoop(), does not clear the registers. The first
    // pass gives 0x10000, whose bits under 0xFF00 are zero, so the branch is taken; the second
    // gives 0x10100 and falls through.
    vm.r[0] = 0xFF00;
    execute(vm);
    EXPECT_EQ(vm.r[0], 0x10100u);
    // Without an earlier writer the branch restarts at instruction 0, which
    // flips r1 back; otherwise it resumes after the writer.
    EXPECT_EQ(vm.r[1], c.wantR1);
  }
}

TEST(RandomXFloat, DirectedRoundingCorners) {
  // Far below half a unit in the last place of 1.0, so it vanishes when rounding to nearest and
  // shows only in the directed modes.
  const double tiny = std::ldexp(1.0, -80);
  struct Case {
    const char* name;
    double got;
    double want;
  };
  const Case cases[] = {
      // A value plus a tiny value of the other sign: one unit below when
      // rounding down or toward zero, unchanged to nearest or up.
      {"add mode 0", fpAdd(1.0, -tiny, 0), 1.0},
      {"add mode 1", fpAdd(1.0, -tiny, 1), std::nextafter(1.0, 0.0)},
      {"add mode 2", fpAdd(1.0, -tiny, 2), 1.0},
      {"add mode 3", fpAdd(1.0, -tiny, 3), std::nextafter(1.0, 0.0)},
      {"add up", fpAdd(1.0, tiny, 2), std::nextafter(1.0, 2.0)},
      {"neg toward zero", fpAdd(-1.0, tiny, 3), std::nextafter(-1.0, 0.0)},
      {"neg down", fpAdd(-1.0, tiny, 1), -1.0},
      {"exact", fpAdd(1.5, 2.25, 1), 3.75},
      // Overflow of a finite product or quotient.
      {"mul mode 0", fpMul(kMax, 2.0, 0), kInf},
      {"mul mode 1", fpMul(kMax, 2.0, 1), kMax},
      {"mul mode 2", fpMul(kMax, 2.0, 2), kInf},
      {"mul mode 3", fpMul(kMax, 2.0, 3), kMax},
      {"div mode 1", fpDiv(kMax, 0.5, 1), kMax},
      {"div mode 3", fpDiv(kMax, 0.5, 3), kMax},
      {"div mode 2", fpDiv(kMax, 0.5, 2), kInf},
      // Infinite operands give exact infinite results (NaN residual).
      {"inf mul", fpMul(kInf, 1.5, 1), kInf},
      {"inf div", fpDiv(kInf, 3.0, 3), kInf},
      {"inf sqrt", fpSqrt(kInf, 1), kInf},
      {"sqrt2 down", fpSqrt(2.0, 1), 1.4142135623730949},
      {"sqrt2 up", fpSqrt(2.0, 2), 1.4142135623730951},
      {"div third down", fpDiv(1.0, 3.0, 1), 0.33333333333333331},
      {"div third up", fpDiv(1.0, 3.0, 2), 0.33333333333333337},
  };
  for (const Case& c : cases) {
    // Compares bit patterns, so a result one unit off or a zero of the wrong sign cannot pass.
    EXPECT_EQ(std::bit_cast<uint64_t>(c.got), std::bit_cast<uint64_t>(c.want)) << c.name;
  }
}

// An exact zero from operands of opposite sign is positive except when rounding down, where it is
// negative. Two zeros of the same sign keep that sign in every mode.
TEST(RandomXFloat, ExactZeroSums) {
  struct Case {
    double a, b;
    uint32_t mode;
    bool negative;
  };
  const Case cases[] = {
      {5.0, -5.0, 0, false}, {5.0, -5.0, 1, true},  {5.0, -5.0, 2, false},
      {5.0, -5.0, 3, false}, {-5.0, 5.0, 1, true},  {0.0, -0.0, 1, true},
      {0.0, 0.0, 1, false},  {-0.0, -0.0, 2, true}, {-0.0, -0.0, 0, true},
  };
  for (const Case& c : cases) {
    const double s = fpAdd(c.a, c.b, c.mode);
    EXPECT_EQ(s, 0.0);
    // The comparison above accepts either zero, so the sign needs its own check.
    EXPECT_EQ(std::signbit(s), c.negative) << c.a << " + " << c.b << " mode " << c.mode;
  }
  // Subtraction of equal values is the same sum.
  EXPECT_TRUE(std::signbit(fpSub(7.0, 7.0, 1)));
  EXPECT_FALSE(std::signbit(fpSub(7.0, 7.0, 3)));
}

// The hardware's own directed rounding, for comparison in this test only.
template <class Op>
double HardwareRounded(int mode, Op op) {
  // Indexed by the machine's mode number: 0 nearest, 1 down, 2 up, 3 toward zero.
  static const int kModes[4] = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO};
  const int saved = std::fegetround();
  std::fesetround(kModes[mode]);
  // The volatile store makes the result final before the saved mode is restored.
  volatile double r = op();
  std::fesetround(saved);
  return r;
}

TEST(RandomXFloat, MatchesHardwareRounding) {
  std::mt19937_64 rng(99);
  // The magnitude is at least 0.5 * 2^-expRange, so the value is never zero and can serve as a
  // divisor.
  auto randomDouble = [&](int expRange) {
    const double m = static_cast<double>(static_cast<int64_t>(rng() >> 11)) /
                     static_cast<double>(uint64_t{1} << 53);
    return std::ldexp(m + 0.5, static_cast<int>(rng() % (2 * expRange)) - expRange) *
           ((rng() & 1) ? -1.0 : 1.0);
  };
  int mismatches = 0;
  for (int i = 0; i < 20000; ++i) {
    volatile double a = randomDouble(40), b = randomDouble(40);
    // Every seventh pair nearly cancels. For a large a the small term is lost and b is exactly -a,
    // giving an exact zero sum; for a small a a tiny remainder survives.
    if (i % 7 == 0) b = -a + randomDouble(2) * std::ldexp(1.0, -60);
    // Square roots need a non-negative operand.
    const double pa = std::fabs(a), pb = std::fabs(b);
    for (uint32_t mode = 0; mode < 4; ++mode) {
      auto same = [&](double x, double y) {
        return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
      };
      mismatches += !same(fpAdd(a, b, mode), HardwareRounded(mode, [&] { return a + b; }));
      mismatches += !same(fpSub(a, b, mode), HardwareRounded(mode, [&] { return a - b; }));
      mismatches += !same(fpMul(a, b, mode), HardwareRounded(mode, [&] { return a * b; }));
      mismatches += !same(fpDiv(a, b, mode), HardwareRounded(mode, [&] { return a / b; }));
      mismatches += !same(fpSqrt(pa, mode), HardwareRounded(mode, [&] { return std::sqrt(pa); }));
      // The factor is above 1, so the product overflows and the mode decides between infinity and
      // the largest finite double.
      mismatches += !same(fpMul(kMax, 1.0 + pb, mode), HardwareRounded(mode, [&] {
                            volatile double m = kMax;
                            return m * (1.0 + pb);
                          }));
    }
  }
  EXPECT_EQ(mismatches, 0);
}

using testing::HashCase;
using testing::VectorHashes;

TEST(RandomXHash, PublishedVectors) {
  const auto cases = VectorHashes();
  // Stops the test from passing on an empty or shortened list.
  ASSERT_EQ(cases.size(), 7u);
  // One machine serves all cases and keys, so state leaking from one hash into the next would show
  // as a mismatch.
  vmState vm;
  for (const HashCase& c : cases) {
    const auto cache = CacheStore::Get().Ours(c.key);
    EXPECT_EQ(base::HexEncode(hash(vm, *cache, c.input)), c.want)
        << std::string(c.input.begin(), c.input.end());
  }
  // The machine is reused: the same input twice gives the same hash.
  const auto cache = CacheStore::Get().Ours(cases[0].key);
  EXPECT_EQ(base::HexEncode(hash(vm, *cache, cases[0].input)), cases[0].want);
  EXPECT_EQ(base::HexEncode(hash(vm, *cache, cases[0].input)), cases[0].want);
}

// Owns a library machine in light mode: it is given a cache and no dataset. The cache is borrowed
// and must outlive it.
struct OracleVm {
  randomx_vm* vm = nullptr;
  explicit OracleVm(randomx_cache* c) {
    vm = randomx_create_vm(RANDOMX_FLAG_JIT | RANDOMX_FLAG_HARD_AES, c, nullptr);
    // Creation returns null where the requested features are unavailable, so the portable
    // configuration is tried next.
    if (vm == nullptr) vm = randomx_create_vm(RANDOMX_FLAG_DEFAULT, c, nullptr);
  }
  ~OracleVm() {
    if (vm) randomx_destroy_vm(vm);
  }
  std::string Hash(const std::vector<uint8_t>& in) {
    uint8_t out[32];
    randomx_calculate_hash(vm, in.data(), in.size(), out);
    return base::HexEncode(out);
  }
};

TEST(RandomXHash, MatchesLibraryOnRandomInputs) {
  std::mt19937_64 rng(2024);
  constexpr int kKeys = 2;
  constexpr int kInputsPerKey = 100;
  std::atomic<int> compared{0}, mismatches{0};
  for (int k = 0; k < kKeys; ++k) {
    // One key of 32 bytes and one of 7, so that a short key is covered as well.
    std::vector<uint8_t> key(k == 0 ? 32 : 7);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    const auto e = CacheStore::Get().Both(key);
    std::vector<std::vector<uint8_t>> inputs(kInputsPerKey);
    for (auto& in : inputs) {
      // About a quarter of the inputs may reach 1999 bytes; the rest stay below 120 and may be
      // empty.
      in.resize(rng() % 4 == 0 ? rng() % 2000 : rng() % 120);
      for (auto& b : in) b = static_cast<uint8_t>(rng());
    }
    std::vector<std::thread> threads;
    const int nThreads = 8;
    for (int t = 0; t < nThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run;
      // everything else is shared by reference.
      threads.emplace_back([&, t] {
        // Each thread needs its own machines, since hashing overwrites their registers and
        // scratchpad. Only the caches are shared.
        vmState vm;
        OracleVm oracle(e.oracle.get());
        // Stepping by the thread count splits the inputs without locks: thread 3 takes 3, 11, 19
        // and so on.
        for (size_t i = t; i < inputs.size(); i += nThreads) {
          const std::string ours = base::HexEncode(hash(vm, *e.ours, inputs[i]));
          if (ours != oracle.Hash(inputs[i])) {
            ++mismatches;
            ADD_FAILURE() << "key " << base::HexEncode(key) << " input "
                          << base::HexEncode(inputs[i]);
          }
          ++compared;
        }
      });
    }
    // Must finish before the end of this pass, which destroys the key, inputs and caches the
    // threads refer to.
    for (auto& t : threads) t.join();
  }
  // Confirms that all 200 inputs were really compared, so that zero mismatches means something.
  EXPECT_EQ(compared.load(), kKeys * kInputsPerKey);
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace quarlex::pow::randomx
