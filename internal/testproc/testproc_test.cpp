#include "internal/testproc/testproc.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace quarlex::testproc {
namespace {

namespace fs = std::filesystem;

// Started again as a child with this variable set, the test binary only runs
// busy threads until it is killed.
constexpr const char* kBusyChild = "QUARLEX_TESTPROC_BUSY_CHILD";
constexpr const char* kBusyName = "qlbusy";

[[maybe_unused]] const bool kChildRuns = [] {
  if (std::getenv(kBusyChild) == nullptr) return false;
  static std::atomic<uint64_t> sink{0};
  for (int i = 0; i < 8; ++i) {
    std::thread([] {
      // Named, so that the parent counts these and not the threads a
      // sanitizer runtime adds.
      ::pthread_setname_np(::pthread_self(), kBusyName);
      for (;;) sink.fetch_add(1, std::memory_order_relaxed);
    }).detach();
  }
  for (;;) ::pause();
}();

std::string Self() { return fs::read_symlink("/proc/self/exe").string(); }

// The state letter of every thread of a process.
// How many threads of a process carry the busy threads' name.
size_t BusyThreads(int pid) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    if (ReadAll((task.path() / "comm").string()) == std::string(kBusyName) + "\n") ++n;
  }
  return n;
}

std::string ThreadStates(int pid) {
  std::string out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    const std::string stat = ReadAll((task.path() / "stat").string());
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size()) out.push_back(stat[close + 2]);
  }
  return out;
}

TEST(Process, StopAndWaitReturnsOnceEveryThreadHasStopped) {
  SpawnOptions opts;
  opts.env = {{kBusyChild, "1"}};
  auto p = Process::Spawn(Self(), {}, opts);
  ASSERT_TRUE(p) << p.error().Message();
  // The child's eight spinning threads (a sanitizer may run threads of its
  // own beside them and the main thread).
  for (int i = 0; i < 500 && BusyThreads((*p)->Pid()) < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(BusyThreads((*p)->Pid()), 8u);
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE((*p)->StopAndWait());
    const std::string states = ThreadStates((*p)->Pid());
    EXPECT_EQ(states.find_first_not_of("Tt"), std::string::npos) << "round " << round << ": " << states;
    ASSERT_TRUE((*p)->Signal(SIGCONT));
  }
  (*p)->Kill();
  EXPECT_FALSE((*p)->Running());
  EXPECT_FALSE((*p)->StopAndWait());
}

}  // namespace
}  // namespace quarlex::testproc
