/*
 * Checks that compiled code gives the same results as the interpreters, from single superscalar
 * operations through dataset items and whole program runs to finished hashes. Published values pin
 * a few results from outside, since the comparison alone cannot notice an error that both paths
 * share. Random input comes from generators with fixed seeds, so a failure repeats. Tests that run
 * generated code skip themselves where jitAvailable is false, and those that refuse executable
 * memory set a process-wide flag that they must clear again.
 */
#include "pow/randomx/jit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "internal/base/hex.h"
#include "pow/randomx/aes.h"
#include "pow/randomx/superscalar.h"
#include "pow/randomx/test_support.h"

namespace quarlex::pow::randomx {
namespace {

using testing::Bytes;
using testing::CacheStore;

// Hex text makes a failed comparison show the whole item.
std::string Hex(const uint64_t item[8]) {
  uint8_t b[64];
  std::memcpy(b, item, 64);
  return base::HexEncode(b);
}

TEST(RandomXJit, SupportNeedsX86AndSse2) {
  struct Case {
    cpuFeatures f;
    bool want;
  };
  const Case cases[] = {
      {{.x86_64 = true, .sse2 = true}, true},
      {{.x86_64 = true, .sse2 = false}, false},
      {{.x86_64 = false, .sse2 = true}, false},
      {{.x86_64 = false, .sse2 = false}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(jitSupported(c.f), c.want);
}

// A cache whose memory is all zero (untouched pages) and whose programs are
// given: the compiled item must equal the interpreted one for every
// operation, register pairing and immediate.
std::shared_ptr<cache> ZeroCache(const std::array<ssProgram, kCacheAccesses>& progs) {
  auto c = std::make_shared<cache>();
  c->mem.reset(static_cast<uint64_t*>(std::calloc(kCacheWords, sizeof(uint64_t))));
  c->progs = progs;
  return c;
}

// Each program has 400 operations, 40 of each opcode. On a zero cache the lines xored in change
// nothing, so a difference points to the operations themselves.
TEST(RandomXJit, SuperscalarOperationsMatchTheInterpreter) {
  if (!jitAvailable()) GTEST_SKIP() << "no code generation on this machine";
  std::mt19937_64 rng(7);
  std::array<ssProgram, kCacheAccesses> progs;
  for (int p = 0; p < kCacheAccesses; ++p) {
    ssProgram& prog = progs[p];
    prog.addressReg = p;
    for (int i = 0; i < 400; ++i) {
      ssOp o;
      o.op = static_cast<uint8_t>(i % 10);
      o.dst = static_cast<uint8_t>(rng() % 8);
      // Every tenth pair uses one register as source and destination.
      o.src = (i / 10) % 10 == 0 ? o.dst : static_cast<uint8_t>(rng() % 8);
      switch (o.op) {
        case ssOp::kIaddRs:
          o.imm = rng() % 4;
          break;
        case ssOp::kIrorC:
          o.imm = 1 + rng() % 63;
          break;
        case ssOp::kIaddC:
        case ssOp::kIxorC:
          // Sign-extended 32-bit constants of both signs.
          o.imm = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(rng())));
          break;
        case ssOp::kImulRcp:
          // Setting the two low bits makes the divisor odd and at least 3, so neither zero nor a
          // power of two reaches reciprocal; the mask clears the top bit and leaves those two.
          o.imm = reciprocal(static_cast<uint32_t>(rng() | 3) & 0x7FFFFFFF);
          break;
        default:
          break;
      }
      prog.ops.push_back(o);
    }
    prog.instrCount = static_cast<int>(prog.ops.size());
  }
  const auto c = ZeroCache(progs);
  auto code = itemCode::Compile(c->mem.get(), c->progs);
  ASSERT_TRUE(code) << code.error().Message();
  // The first and the last item bound the range of item numbers.
  for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{12345}, kDatasetItemCount - 1}) {
    uint64_t want[8], got[8];
    initDatasetItem(*c, want, n);
    (*code)->item(got, n);
    EXPECT_EQ(Hex(got), Hex(want)) << "item " << n;
  }
}

TEST(RandomXJit, DatasetItemsOfRealCachesMatchTheInterpreter) {
  if (!jitAvailable()) GTEST_SKIP() << "no code generation on this machine";
  std::mt19937_64 rng(11);
  // Dataset item 0 of "test key 000" as published.
  const auto c0 = CacheStore::Get().Ours(Bytes("test key 000"));
  ASSERT_NE(c0->items, nullptr);
  uint64_t first[8];
  c0->items->item(first, 0);
  EXPECT_EQ(first[0], 0x680588a85ae222dbULL);
  for (const char* key : {"test key 000", "jit key"}) {
    const auto c = CacheStore::Get().Ours(Bytes(key));
    ASSERT_NE(c->items, nullptr);
    std::vector<uint64_t> numbers = {0, 1, kDatasetItemCount - 1};
    for (int i = 0; i < 200; ++i) numbers.push_back(rng() % kDatasetItemCount);
    for (uint64_t n : numbers) {
      uint64_t want[8], got[8];
      initDatasetItem(*c, want, n);
      c->items->item(got, n);
      ASSERT_EQ(Hex(got), Hex(want)) << key << " item " << n;
    }
  }
}

// Needs no processor support, since nothing is run, and no cache, since Compile writes the cache's
// address into the code without reading from it. The flag is cleared before the check so that
// later tests can map memory.
TEST(RandomXJit, NoItemCodeWithoutExecutableMemory) {
  internal::failExecMapsForTesting(true);
  const auto refused = itemCode::Compile(nullptr, {});
  internal::failExecMapsForTesting(false);
  EXPECT_FALSE(refused);
}

using testing::HashCase;
using testing::VectorHashes;

// A missing result becomes a text that no digest equals, so a refusal fails the comparison instead
// of dereferencing nullopt.
std::string CompiledHex(vmState& vm, const cache& c, std::span<const uint8_t> input) {
  const auto h = hashCompiled(vm, c, input);
  return h ? base::HexEncode(*h) : "no compiled hash";
}

TEST(RandomXJit, CompiledHashesMatchPublishedVectors) {
  if (!jitAvailable()) GTEST_SKIP() << "no code generation on this machine";
  const auto cases = VectorHashes();
  ASSERT_EQ(cases.size(), 7u);
  // One machine serves all the cases, so each program is installed over the previous one, and
  // state wrongly kept from one hash would show up in the next.
  vmState vm;
  for (const HashCase& c : cases) {
    const auto cache = CacheStore::Get().Ours(c.key);
    EXPECT_EQ(CompiledHex(vm, *cache, c.input), c.want)
        << std::string(c.input.begin(), c.input.end());
  }
  // The machine and its code memory are reused.
  const auto cache = CacheStore::Get().Ours(cases[0].key);
  EXPECT_EQ(CompiledHex(vm, *cache, cases[0].input), cases[0].want);
  EXPECT_NE(vm.jit, nullptr);
}

// Opcode ranges of the instruction kinds, one program per kind.
struct OpcodeRange {
  const char* name;
  uint8_t lo, hi;
};
// Ranges include both ends. Opcode 239, CFROUND, has no entry of its own because the test mixes it
// into the programs.
constexpr OpcodeRange kKinds[] = {
    {"IADD_RS", 0, 15},    {"IADD_M", 16, 22},    {"ISUB_R", 23, 38},    {"ISUB_M", 39, 45},
    {"IMUL_R", 46, 61},    {"IMUL_M", 62, 65},    {"IMULH_R", 66, 69},   {"IMULH_M", 70, 70},
    {"ISMULH_R", 71, 74},  {"ISMULH_M", 75, 75},  {"IMUL_RCP", 76, 83},  {"INEG_R", 84, 85},
    {"IXOR_R", 86, 100},   {"IXOR_M", 101, 105},  {"IROR_R", 106, 113},  {"IROL_R", 114, 115},
    {"ISWAP_R", 116, 119}, {"FSWAP_R", 120, 123}, {"FADD_R", 124, 139},  {"FADD_M", 140, 144},
    {"FSUB_R", 145, 160},  {"FSUB_M", 161, 165},  {"FSCAL_R", 166, 171}, {"FMUL_R", 172, 203},
    {"FDIV_M", 204, 207},  {"FSQRT_R", 208, 213}, {"CBRANCH", 214, 238}, {"ISTORE", 240, 255},
    {"any", 0, 255},
};

// Runs one program through the interpreter's loop and through the compiled
// loop from the same scratchpad and rounding mode and compares everything
// the program leaves behind.
void ExpectSameRun(const cache& c, const std::vector<uint8_t>& prog, uint32_t fprc,
                   const std::string& name) {
  std::array<uint8_t, 64> seed{};
  // The first program byte varies the scratchpad and the setup between runs.
  seed[0] = static_cast<uint8_t>(prog[0]);
  vmState a, b;
  bestAes().fillAes1Rx4(seed.data(), a.pad.get(), kScratchpadL3);
  std::memcpy(b.pad.get(), a.pad.get(), kScratchpadL3);
  const programSetup setup = setupProgram(a, seed);
  // The same seed gives b the same constants and starting registers; the program that came with
  // the setup is then replaced by prog in both machines.
  setupProgram(b, seed);
  a.code = b.code = compile(std::span<const uint8_t, 8 * kProgramSize>(prog.data(), prog.size()));
  a.fprc = b.fprc = fprc;
  runLoop(a, c, setup);
  auto code = programCode::Create();
  ASSERT_TRUE(code) << code.error().Message();
  ASSERT_TRUE((*code)->Run(b, c, setup)) << name;
  EXPECT_EQ(base::HexEncode(registerFile(b)), base::HexEncode(registerFile(a))) << name;
  EXPECT_EQ(b.fprc, a.fprc) << name;
  EXPECT_EQ(0, std::memcmp(a.pad.get(), b.pad.get(), kScratchpadL3)) << name << ": scratchpad";
}

// 29 ranges in four rounding modes give 116 program runs. Within a program about 11 of 16
// instructions are of the kind under test, one is CFROUND and four keep a random opcode.
TEST(RandomXJit, EveryInstructionKindMatchesTheInterpreter) {
  if (!jitAvailable()) GTEST_SKIP() << "no code generation on this machine";
  const auto c = CacheStore::Get().Ours(Bytes("test key 000"));
  std::mt19937_64 rng(5);
  for (const OpcodeRange& k : kKinds) {
    for (uint32_t fprc = 0; fprc < 4; ++fprc) {
      std::vector<uint8_t> prog(8 * kProgramSize);
      for (int i = 0; i < kProgramSize; ++i) {
        uint8_t* in = prog.data() + 8 * i;
        for (int j = 0; j < 8; ++j) in[j] = static_cast<uint8_t>(rng());
        const uint64_t pick = rng() % 16;
        // Mostly the kind under test; a rounding-mode change now and then,
        // and other kinds that feed it varied values.
        if (pick < 11) {
          in[0] = static_cast<uint8_t>(k.lo + rng() % (k.hi - k.lo + 1));
        } else if (pick == 11) {
          in[0] = 239;  // CFROUND
        }
        // Source equal to destination selects the immediate and absolute
        // forms.
        if (rng() % 5 == 0) in[2] = in[1];
      }
      ExpectSameRun(*c, prog, fprc, std::string(k.name) + " fprc " + std::to_string(fprc));
    }
  }
}

// A taken branch on r0 goes back behind the last instruction that wrote r0, or to the start if
// there is none. Without a writer, instruction 0 runs again and toggles r1; with one, execution
// resumes at instruction 2 and r1 keeps its value. Instruction 3 adds r1 to r2, which carries the
// difference into the register file.
TEST(RandomXJit, BranchWithoutEarlierWriterRestartsTheProgram) {
  if (!jitAvailable()) GTEST_SKIP() << "no code generation on this machine";
  const auto c = CacheStore::Get().Ours(Bytes("test key 000"));
  for (bool writerBefore : {false, true}) {
    std::vector<uint8_t> prog(8 * kProgramSize);
    auto set = [&](int i, uint8_t op, uint8_t dst, uint8_t src, uint8_t mod, uint32_t imm) {
      uint8_t* in = prog.data() + 8 * i;
      in[0] = op;
      in[1] = dst;
      in[2] = src;
      in[3] = mod;
      base::StoreLE32(in + 4, imm);
    };
    for (int i = 0; i < kProgramSize; ++i) set(i, 116, 1, 1, 0, 0);  // ISWAP_R r1, r1: NOP
    set(0, 86, 1, 1, 0, 1);                                          // IXOR_R r1 ^= 1
    // The value of r0 does not change, but the instruction counts as its last writer.
    if (writerBefore) set(1, 86, 0, 0, 0, 0);                        // IXOR_R r0 ^= 0
    set(2, 214, 0, 0, 0xF0, 0);                                      // CBRANCH r0 on bits 23 ... 30
    set(3, 0, 2, 1, 0, 0);                                           // IADD_RS r2 += r1
    ExpectSameRun(*c, prog, 0, writerBefore ? "writer before" : "no writer");
  }
}

// Hashes of random inputs under two keys, compiled and interpreted.
void CrossCheck(int inputsPerKey, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::atomic<int> compared{0};
  for (int k = 0; k < 2; ++k) {
    std::vector<uint8_t> key(k == 0 ? 32 : 5);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    const auto c = CacheStore::Get().Ours(key);
    std::vector<std::vector<uint8_t>> inputs(inputsPerKey);
    for (auto& in : inputs) {
      // About a quarter of the inputs may be up to 2999 bytes long, the others stay under 100;
      // either sort can be empty.
      in.resize(rng() % 4 == 0 ? rng() % 3000 : rng() % 100);
      for (auto& b : in) b = static_cast<uint8_t>(rng());
    }
    // hardware_concurrency may return 0 when it cannot tell; the lower bound keeps one thread.
    const int nThreads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; ++t) {
      // t is copied, as the loop goes on changing it; the rest is shared by reference and outlives
      // the threads, which are joined below.
      threads.emplace_back([&, t] {
        vmState compiled, interpreted;
        // With 8 threads, thread 3 takes inputs 3, 11, 19 and so on, so no input is done twice.
        for (size_t i = t; i < inputs.size(); i += nThreads) {
          const std::string want = base::HexEncode(hash(interpreted, *c, inputs[i]));
          const std::string got = CompiledHex(compiled, *c, inputs[i]);
          if (got != want) {
            ADD_FAILURE() << "key " << base::HexEncode(key) << " input "
                          << base::HexEncode(inputs[i]);
          }
          ++compared;
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  // Shows that the threads skipped nothing: 48 inputs per key must give 96 comparisons.
  EXPECT_EQ(compared.load(), 2 * inputsPerKey);
}

TEST(RandomXJit, CompiledHashesMatchTheInterpreterOnRandomInputs) {
  if (!jitAvailable()) GTEST_SKIP() << "no code generation on this machine";
  CrossCheck(48, 77);
}

// The full cross-check of 10^4 inputs takes minutes; run it with
// --gtest_also_run_disabled_tests.
TEST(RandomXJit, DISABLED_CompiledHashesMatchTheInterpreterOnTenThousandInputs) {
  if (!jitAvailable()) GTEST_SKIP() << "no code generation on this machine";
  CrossCheck(5000, 10000);
}

TEST(RandomXJit, NoCompiledHashWithoutItemCodeOrCodeMemory) {
  if (!jitAvailable()) GTEST_SKIP() << "no code generation on this machine";
  const auto c = CacheStore::Get().Ours(Bytes("test key 000"));
  const auto input = Bytes("This is a test");
  // A cache without compiled items (built where code memory was refused).
  cache bare;
  bare.items = nullptr;
  vmState vm;
  // The missing items are noticed before code memory is requested, so vm.jit stays null.
  EXPECT_FALSE(hashCompiled(vm, bare, input));
  EXPECT_EQ(vm.jit, nullptr);
  // A machine whose code memory is refused.
  internal::failExecMapsForTesting(true);
  // vm has no mapping yet, so hashCompiled has to ask for one and is refused.
  EXPECT_FALSE(hashCompiled(vm, *c, input));
  internal::failExecMapsForTesting(false);
  EXPECT_EQ(vm.jit, nullptr);
  // The refusal must leave nothing behind: the same machine has to give the right hash once
  // mapping works again.
  EXPECT_EQ(CompiledHex(vm, *c, input),
            "639183aae1bf4c9a35884cb46b09cad9175f04efd7684e7262a0ac1c2f0b4e3f");
}

}  // namespace
}  // namespace quarlex::pow::randomx
