#pragma once
// What every fuzz target shares: a check that stops the run on the input that
// broke it, and a scratch directory of the target's own for file formats.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarlex::fuzztest {

inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// A new directory under the temporary directory, named after the target.
inline std::string ScratchDir(std::string_view name) {
  std::string base = std::string("qlfuzz-").append(name).append("-XXXXXX");
  std::string tmpl = (std::filesystem::temp_directory_path() / base).string();
  Check(::mkdtemp(tmpl.data()) != nullptr, "temporary directory");
  return tmpl;
}

}  // namespace quarlex::fuzztest
