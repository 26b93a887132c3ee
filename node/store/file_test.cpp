/*
 * Checks WriteFileAtomic on real files in a temporary directory, judging it by what is on disk
 * afterwards as well as by the returned status. The cases are a plain replacement, a stale
 * temporary file that a descriptor still holds open, and failures at the rename and at the open.
 */
#include "node/store/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "node/store/test_util.h"

namespace quarlex::store {
namespace {

// A file that can't be opened also reads as "", so the test of empty contents checks separately
// that the file exists.
std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

base::Bytes bytesOf(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

TEST(WriteFileAtomic, ReplacesTheFileOwnerOnly) {
  testutil::TempDir dir;
  const std::string path = dir / "f";
  std::ofstream(path) << "old";
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomic(path, bytesOf("new")));
  EXPECT_EQ(readText(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // Empty contents are a file too.
  ASSERT_TRUE(WriteFileAtomic(path, {}));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(readText(path), "");
}

TEST(WriteFileAtomic, LeftoverTemporaryHeldOpenNeverSeesTheBytes) {
  testutil::TempDir dir;
  const std::string path = dir / "secret";
  std::ofstream(path + ".tmp") << "stale";
  ::chmod((path + ".tmp").c_str(), 0644);
  // Opened before the write, this descriptor stays tied to the stale file even once its name is
  // gone; if that file were reused, the pread below would show it.
  const int held = ::open((path + ".tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(WriteFileAtomic(path, bytesOf("key material")));
  EXPECT_EQ(readText(path), "key material");
  char buf[64];
  const ssize_t n = ::pread(held, buf, sizeof buf, 0);
  ::close(held);
  // A failed pread gives -1, a huge length as a size_t; it is turned into an empty string, which
  // fails the comparison.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "stale");
}

TEST(WriteFileAtomic, FailureLeavesNoTemporaryAndTheOldFile) {
  testutil::TempDir dir;
  // The rename fails: the destination is a directory that is not empty.
  const std::string path = dir / "d";
  ASSERT_TRUE(MkdirAll(path + "/inside"));
  auto s = WriteFileAtomic(path, bytesOf("x"));
  ASSERT_FALSE(s);
  // rfind with position 0 matches only at the start, so the system's reason after the prefix is
  // left open.
  EXPECT_EQ(s.error().Message().rfind("rename " + path + ".tmp " + path + ": ", 0), 0u) << s.error().Message();
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(path + "/inside"));
  // A missing directory: nothing is created.
  auto m = WriteFileAtomic(dir / "missing/f", bytesOf("x"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "open " + (dir / "missing/f.tmp") + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace quarlex::store
