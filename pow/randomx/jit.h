#pragma once
// RandomX compiled to x86-64 machine code at run time: the eight
// SuperscalarHash programs of a cache become one dataset-item routine, and
// every virtual-machine program becomes one routine that runs its whole loop
// of 2048 iterations. The interpreters (ssProgram::execute, execute, run,
// hash) stay the reference and the path for machines that cannot run the
// code; both give the same results bit for bit.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "internal/base/error.h"
#include "pow/randomx/cache.h"
#include "pow/randomx/exec_memory.h"
#include "pow/randomx/vm.h"

namespace quarlex::pow::randomx {

// What the generated code needs of the processor.
struct cpuFeatures {
  bool x86_64 = false;  // the build and the machine are x86-64
  bool sse2 = false;    // packed doubles, MXCSR rounding control
};

// The features of the machine this runs on.
cpuFeatures hostFeatures();
// Whether generated code can run with these features.
bool jitSupported(const cpuFeatures& f);
// jitSupported(hostFeatures()), checked once.
bool jitAvailable();

// The superscalar programs of one cache as machine code, bound to the
// cache's memory (which must outlive it).
class itemCode {
 public:
  static base::Result<std::shared_ptr<const itemCode>> Compile(
      const uint64_t* cacheMem, const std::array<ssProgram, kCacheAccesses>& progs);

  // Writes dataset item itemNumber, as initDatasetItem does.
  void item(uint64_t out[8], uint64_t itemNumber) const;

  // The routine that the program code calls: item number in rcx, the item
  // left in r8 ... r15; changes rax, rcx, rdx and r8 ... r15 only.
  const void* inner() const { return mem_->data(); }

 private:
  explicit itemCode(std::unique_ptr<execMemory> m, size_t outerOffset)
      : mem_(std::move(m)), outer_(outerOffset) {}
  std::unique_ptr<execMemory> mem_;
  size_t outer_;
};

// Compiles the cache's programs when this machine can run them; nullptr when
// it cannot or the code memory is refused.
std::shared_ptr<const itemCode> compileItems(const cache& c);

// One machine's program code: compiled again, into the same mapping, for every
// program.
namespace x86 {
class writer;
}

class programCode {
 public:
  static base::Result<std::unique_ptr<programCode>> Create();
  ~programCode();

  // Compiles vm.code with the loop of setup and runs it, as runLoop does.
  // Fails when the cache has no item code or the code memory refuses a change.
  base::Status Run(vmState& vm, const cache& c, const programSetup& setup);

 private:
  explicit programCode(std::unique_ptr<execMemory> m);
  std::unique_ptr<execMemory> mem_;
  std::unique_ptr<x86::writer> out_;  // the code before it is installed
};

// The RandomX hash of input, as hash() computes it, with the programs and the
// dataset items run as machine code. nullopt when this machine, the cache (no
// item code) or the code memory does not allow it; the caller then uses hash().
std::optional<std::array<uint8_t, 32>> hashCompiled(vmState& vm, const cache& c,
                                                    std::span<const uint8_t> input);

}  // namespace quarlex::pow::randomx
