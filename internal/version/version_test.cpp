/*
 * Checks the version line against its parts, and that the toolchain holds no space, so it stays
 * one word within the line.
 */
#include "internal/version/version.h"

#include <gtest/gtest.h>

namespace quarlex::version {
namespace {

TEST(Version, LineHasProgramVersionToolchainAndPlatform) {
  const std::string line = Line("quarlexd");
  EXPECT_EQ(line, "quarlexd 1.0.0-testnet4 (" + Toolchain() + " " + Platform() + ")");
  EXPECT_EQ(Toolchain().find(' '), std::string::npos);
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(Platform(), "linux/amd64");
#endif
}

}  // namespace
}  // namespace quarlex::version
