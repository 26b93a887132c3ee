// The explorer's index file: the input is decoded as one block record (in
// place and owned, which must agree, and what decodes must encode to a text
// that decodes and encodes to itself), then replayed as a whole "blocks.dat", which must open or
// fail cleanly and, once open, reopen to the same tables.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "explorer/index.h"

namespace {

namespace ex = quarlex::explorer;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

const std::filesystem::path& Dir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qlfuzz-explorer-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ex::RecView view;
  bool inPlace = ex::DecodeBlockRecView(text, view);
  auto owned = ex::DecodeBlockRec(text);
  Check(inPlace == owned.has_value(), "in-place and owned decoding agree");
  if (owned) {
    Check(view.Materialize() == *owned, "the view materializes to the owned record");
    auto again = ex::EncodeBlockRec(*owned);
    Check(again.has_value(), "a decoded record encodes");
    // Invalid UTF-8 read from a file is written back as U+FFFD, so the
    // encoding, not the first record, is the fixed point.
    auto back = ex::DecodeBlockRec(*again);
    Check(back.has_value(), "an encoded record decodes");
    auto twice = ex::EncodeBlockRec(*back);
    Check(twice.has_value() && *twice == *again, "an encoded record survives decoding");
  }

  std::filesystem::path dir = Dir() / "ix";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "blocks.dat", std::ios::binary).write(text.data(), static_cast<std::streamsize>(size)); }
  auto ix = ex::OpenIndex(dir.string());
  if (!ix) return 0;
  int64_t height = (*ix)->Height();
  auto stats = (*ix)->Stats();
  int64_t supply = (*ix)->Supply();
  (void)(*ix)->RichList(5);
  if (height >= 0) Check((*ix)->Record(height).has_value(), "the tip's record reads back");
  (void)(*ix)->Close();
  ix->reset();
  auto re = ex::OpenIndex(dir.string());
  Check(re.has_value(), "a replayed index reopens");
  Check((*re)->Height() == height && (*re)->Stats() == stats && (*re)->Supply() == supply,
        "a reopened index has the same tables");
  return 0;
}
