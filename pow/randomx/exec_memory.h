#pragma once
// Memory for generated machine code. A mapping is either writable or
// executable, never both: code is written while it is read-write and then the
// pages are switched to read-execute before anything jumps into them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "internal/base/error.h"

namespace quarlex::pow::randomx {

class execMemory {
 public:
  // A read-write mapping of at least `bytes` bytes (whole pages).
  static base::Result<std::unique_ptr<execMemory>> Map(size_t bytes);
  ~execMemory();
  execMemory(const execMemory&) = delete;
  execMemory& operator=(const execMemory&) = delete;

  // Makes the pages read-write, copies code to the start and makes them
  // read-execute. Fails when the code does not fit or a protection change is
  // refused; the mapping is then left without execute rights.
  base::Status Install(std::span<const uint8_t> code);

  const uint8_t* data() const { return mem_; }
  size_t size() const { return size_; }

 private:
  execMemory(uint8_t* mem, size_t size) : mem_(mem), size_(size) {}

  uint8_t* mem_;
  size_t size_;
  bool executable_ = false;
};

namespace internal {
// Makes every later Map fail while set, so that the paths taken without
// executable memory can be exercised.
void failExecMapsForTesting(bool fail);
}  // namespace internal

}  // namespace quarlex::pow::randomx
