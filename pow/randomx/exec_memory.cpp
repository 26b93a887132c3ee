/*
 * Gets anonymous pages from the operating system and switches their protection as code is put into
 * them. Map rounds the size up to whole pages and returns them read-write, so the first Install
 * can copy at once; a later Install has to take execute rights away before it copies. The
 * destructor hands the whole mapping back.
 */
#include "pow/randomx/exec_memory.h"

#include <atomic>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace quarlex::pow::randomx {
namespace {

std::atomic<bool> failMaps{false};

size_t pageSize() {
#if defined(_WIN32)
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  return si.dwPageSize;
#else
  const long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<size_t>(p) : 4096;
#endif
}

bool protect(uint8_t* p, size_t n, bool exec) {
#if defined(_WIN32)
  DWORD old;
  if (!VirtualProtect(p, n, exec ? PAGE_EXECUTE_READ : PAGE_READWRITE, &old)) return false;
  // The processor may still hold instructions from an earlier Install at these addresses.
  if (exec) FlushInstructionCache(GetCurrentProcess(), p, n);
  return true;
#else
  return mprotect(p, n, exec ? PROT_READ | PROT_EXEC : PROT_READ | PROT_WRITE) == 0;
#endif
}

}  // namespace

namespace internal {
void failExecMapsForTesting(bool fail) { failMaps.store(fail); }
}  // namespace internal

base::Result<std::unique_ptr<execMemory>> execMemory::Map(size_t bytes) {
  if (failMaps.load()) return base::Fail("randomx: executable memory refused");
  const size_t page = pageSize();
  if (bytes == 0 || bytes > (size_t{1} << 30)) return base::Fail("randomx: bad code size");
  // Rounds up to whole pages: with 4096-byte pages 5000 becomes 9095 / 4096 * 4096 = 8192. The
  // limit of 2^30 above keeps the sum from overflowing.
  const size_t size = (bytes + page - 1) / page * page;
#if defined(_WIN32)
  void* p = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) return base::Fail("randomx: cannot map code memory");
#else
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return base::Fail("randomx: cannot map code memory");
#endif
  return std::unique_ptr<execMemory>(new execMemory(static_cast<uint8_t*>(p), size));
}

execMemory::~execMemory() {
#if defined(_WIN32)
  VirtualFree(mem_, 0, MEM_RELEASE);
#else
  munmap(mem_, size_);
#endif
}

base::Status execMemory::Install(std::span<const uint8_t> code) {
  if (code.size() > size_) return base::Fail("randomx: generated code too large");
  if (executable_) {
    if (!protect(mem_, size_, false)) return base::Fail("randomx: cannot make code writable");
    // Recorded before the copy: if the switch back to executable fails below, the next Install
    // knows that the pages are still writable.
    executable_ = false;
  }
  std::memcpy(mem_, code.data(), code.size());
  if (!protect(mem_, size_, true)) return base::Fail("randomx: cannot make code executable");
  executable_ = true;
  return base::Ok();
}

}  // namespace quarlex::pow::randomx
