/*
 * Builds the version line from the fixed version string and from compiler macros, so toolchain and
 * platform describe the build and not the machine it runs on.
 */
#include "internal/version/version.h"

#include <string>

namespace quarlex::version {

namespace {
// Two steps are needed because # does not expand its argument: QL_STR(__GNUC__) gives "12" for gcc
// 12, while QL_STR2 alone would give "__GNUC__".
#define QL_STR2(x) #x
#define QL_STR(x) QL_STR2(x)
}  // namespace

std::string Toolchain() {
#if defined(__clang__)
  return "clang" QL_STR(__clang_major__) "." QL_STR(__clang_minor__) "." QL_STR(__clang_patchlevel__);
#elif defined(__GNUC__)
  return "gcc" QL_STR(__GNUC__) "." QL_STR(__GNUC_MINOR__) "." QL_STR(__GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

std::string Platform() {
#if defined(__linux__)
  std::string os = "linux";
#elif defined(__APPLE__)
  std::string os = "darwin";
#elif defined(_WIN32)
  std::string os = "windows";
#else
  std::string os = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  std::string arch = "amd64";
#elif defined(__aarch64__)
  std::string arch = "arm64";
#elif defined(__i386__)
  std::string arch = "386";
#else
  std::string arch = "unknown";
#endif
  return os + "/" + arch;
}

std::string Line(std::string_view program) {
  std::string out(program);
  out += ' ';
  out += String;
  out += " (";
  out += Toolchain();
  out += ' ';
  out += Platform();
  out += ')';
  return out;
}

}  // namespace quarlex::version
