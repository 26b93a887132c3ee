/*
 * Compares the embedded tree with the files it was built from, read from testdata under the
 * working directory, and checks that Find takes exact paths only.
 */
#include "internal/embed/embed.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace quarlex::embed {
const FS& embed_testdata();
}

namespace quarlex::embed {
namespace {

std::string ReadSource(const std::string& path) {
  // Binary mode keeps line endings and other bytes unchanged, so sizes and contents compare
  // exactly.
  std::ifstream f("testdata/" + path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Embed, FilesMatchTheirSources) {
  const FS& fs = embed_testdata();
  ASSERT_EQ(fs.Files().size(), 2u);
  EXPECT_EQ(fs.Files()[0].path, "a.txt");
  EXPECT_EQ(fs.Files()[1].path, "sub/b.bin");
  for (const File& f : fs.Files()) EXPECT_EQ(f.data, ReadSource(std::string(f.path))) << f.path;
  ASSERT_NE(fs.Find("sub/b.bin"), nullptr);
  EXPECT_EQ(fs.Find("sub/b.bin")->data.size(), 10u);
  EXPECT_EQ(fs.Find("sub"), nullptr);
  EXPECT_EQ(fs.Find("/a.txt"), nullptr);
  EXPECT_EQ(fs.Find("missing"), nullptr);
}

}  // namespace
}  // namespace quarlex::embed
