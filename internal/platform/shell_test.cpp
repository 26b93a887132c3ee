#include "internal/platform/shell.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/testproc/testproc.h"

namespace quarlex::platform {
namespace {

namespace fs = std::filesystem;

// The Linux save "dialog" proposes a path the backup route takes as it is:
// absolute, and never the name of a file that already exists.
TEST(Shell, SaveDialogProposesAFreeAbsolutePath) {
  testproc::TempDir dir;
  const std::string d = dir.Path();
  struct Case {
    std::string what;
    std::string folder;              // relative ones are taken from d
    std::vector<std::string> exist;  // files made in the folder first
    std::string suggested;
    std::string want;  // file name proposed in the folder
  };
  const std::vector<Case> cases = {
      {"a new folder", d + "/a/backups", {}, "quarlex-wallet-regtest-2026-01-02.dat", "quarlex-wallet-regtest-2026-01-02.dat"},
      {"the name exists", d + "/b", {"w.dat"}, "w.dat", "w-2.dat"},
      {"the name and -2 exist", d + "/c", {"w.dat", "w-2.dat"}, "w.dat", "w-3.dat"},
      {"a directory of that name", d + "/e", {"w.dat/"}, "w.dat", "w-2.dat"},
      {"no extension", d + "/f", {"wallet"}, "wallet", "wallet-2"},
      {"a relative data directory", "rel/./node/../backups", {"w.dat"}, "w.dat", "w-2.dat"},
  };
  const fs::path cwd = fs::current_path();
  ASSERT_EQ(::chdir(d.c_str()), 0);
  auto shell = NewShell();
  for (const auto& c : cases) {
    const fs::path folder = fs::absolute(c.folder).lexically_normal();
    fs::create_directories(folder);
    for (const auto& f : c.exist) {
      if (f.ends_with('/')) fs::create_directories(folder / f.substr(0, f.size() - 1));
      else std::ofstream(folder / f) << "old backup";
    }
    if (c.exist.empty()) fs::remove_all(folder);
    auto p = shell->SaveDialog("Quarlex Wallet backup", c.suggested, c.folder);
    ASSERT_TRUE(p.has_value()) << c.what << ": " << p.error().Message();
    EXPECT_EQ(*p, (folder / c.want).string()) << c.what;
    EXPECT_TRUE(fs::path(*p).is_absolute()) << c.what;
    EXPECT_FALSE(fs::exists(*p)) << c.what;
    EXPECT_TRUE(fs::is_directory(folder)) << c.what;
  }
  EXPECT_EQ(fs::status(d + "/a/backups").permissions() & fs::perms::all, fs::perms::owner_all);
  // The old files are untouched.
  std::ifstream old(d + "/b/w.dat");
  std::string content((std::istreambuf_iterator<char>(old)), {});
  EXPECT_EQ(content, "old backup");
  EXPECT_TRUE(shell->SaveDialog("t", "w.dat", "").error().Is(ErrCancelled));
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

}  // namespace
}  // namespace quarlex::platform
