/*
 * Checks the stamp's format, the line ends, the file's mode and that reopening a log appends to
 * it, then that a path which cannot be opened still gives a usable logger.
 */
#include "node/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "internal/platform/platform.h"
#include "node/chain/testutil/miner.h"

namespace quarlex::node {
namespace {

TEST(Logger, StampAndLineEnds) {
  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");
  EXPECT_TRUE(std::regex_match(LogStamp(1'700'000'000'123'456), stamp));
  // Date and time take 19 characters, so the fraction starts at index 19; 42 microseconds must be
  // padded to six digits.
  EXPECT_EQ(LogStamp(1'700'000'000'000'042).substr(19), ".000042 ");
  // 19 characters and the closing space.
  EXPECT_EQ(LogStamp(1'700'000'000'123'456, false).size(), 20u);

  chain::testutil::TempDir dir;
  const std::string path = dir / "debug.log";
  {
    // The inner block ends the logger's life, which closes the file before it is read.
    auto log = OpenLog(path);
    log->Print("one");
    log->Print("two\n");
    log->Printf("n=%d", 3);
  }
  auto content = platform::ReadFile(path);
  ASSERT_TRUE(content.has_value());
  const std::regex lines(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} one\n)"
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} two\n)"
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} n=3\n)");
  EXPECT_TRUE(std::regex_match(*content, lines)) << *content;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Appends to what is there.
  OpenLog(path)->Print("three");
  EXPECT_NE(platform::ReadFile(path)->find(" n=3\n"), std::string::npos);
  // The last six bytes are the whole of "three\n".
  EXPECT_EQ(platform::ReadFile(path)->substr(platform::ReadFile(path)->size() - 6), "three\n");
}

TEST(Logger, UnopenableFileStillLogs) {
  auto log = OpenLog("/nonexistent-dir/debug.log");
  log->Print("to standard error only");  // no crash, no error
}

}  // namespace
}  // namespace quarlex::node
