// The wallet in a running quarlexd: created owner-only on first start, the
// same seed after a restart, none with -nowallet, and a bad file stops the
// start without being touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "internal/testproc/testproc.h"

namespace quarlex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string bin = QUARLEXD_PATH;

std::string seedOf(const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("\"seed\": \"([0-9a-f]{64})\""))) return "";
  return m[1];
}

void stop(testproc::Process& p) {
  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait(60s), 0) << p.Stderr();
}

TEST(WalletDaemon, CreatedOnceAndKept) {
  testproc::TempDir dir;
  const std::string data = dir / "data";
  const std::string file = data + "/wallet.dat";
  std::string seed;
  for (int run = 0; run < 2; ++run) {
    auto p = testproc::StartDaemon(bin, data, {"-norpc", "-listen=false"});
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(fs::exists(data + "/wallettx.dat"));
    const std::string now = seedOf(testproc::ReadAll(file));
    ASSERT_FALSE(now.empty());
    if (run == 0) seed = now;
    EXPECT_EQ(now, seed);
    stop(**p);
  }
}

TEST(WalletDaemon, NoWalletCreatesNone) {
  testproc::TempDir dir;
  const std::string data = dir / "data";
  auto p = testproc::StartDaemon(bin, data, {"-norpc", "-listen=false", "-nowallet"});
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_FALSE(fs::exists(data + "/wallet.dat"));
  EXPECT_FALSE(fs::exists(data + "/wallettx.dat"));
  stop(**p);
}

TEST(WalletDaemon, BadWalletFileFailsTheStart) {
  testproc::TempDir dir;
  const std::string data = dir / "data";
  fs::create_directories(data);
  const std::string text = "{\"version\": 9, \"network\": \"regtest\"}";
  {
    std::FILE* f = std::fopen((data + "/wallet.dat").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  testproc::SpawnOptions o;
  o.env = {{"XDG_CONFIG_HOME", dir / "cfg"}, {"HOME", dir / "home"}};
  auto p = testproc::Process::Spawn(bin, {"-regtest", "-norpc", "-listen=false", "-datadir", data}, o);
  ASSERT_TRUE(p.has_value());
  auto code = (*p)->Wait(60s);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_NE((*p)->Stderr().find("has unsupported version 9"), std::string::npos) << (*p)->Stderr();
  EXPECT_EQ(testproc::ReadAll(data + "/wallet.dat"), text);
}

}  // namespace
}  // namespace quarlex
