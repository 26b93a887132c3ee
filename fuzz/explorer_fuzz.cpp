// The explorer's index file "blocks.dat" and its block records. The input is
// decoded as one record, in place and owned (which must agree); its lines,
// each framed as a record, followed by a torn frame, make an index file that
// is opened, queried, closed and opened again. A record that decodes is
// written in a form that decodes and writes the same again; the opening keeps
// only records that extend the chain, and a reopened index has the same
// tables.
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_util.h"
#include "explorer/blockrec.h"
#include "explorer/index.h"
#include "internal/base/bytes.h"

namespace {

using quarlex::fuzztest::Check;
using namespace quarlex;

const std::string& Dir() {
  static const std::string dir = [] {
    std::string tmpl = quarlex::fuzztest::ScratchDir("explorer");
    return tmpl;
  }();
  return dir;
}

void Record(std::string_view in) {
  explorer::RecView view;
  const bool inPlace = explorer::DecodeBlockRecView(in, view);
  auto r = explorer::DecodeBlockRec(in);
  Check(inPlace == r.has_value(), "in-place and owned decoding disagree");
  if (!r) return;
  Check(view.Materialize() == *r, "the view differs from the owned record");
  auto text = explorer::EncodeBlockRec(*r);
  Check(text.has_value(), "decoded record does not encode");
  // Writing mends invalid UTF-8 (as U+FFFD), so the first written record is
  // what must stay through every further writing and decoding.
  auto once = explorer::DecodeBlockRec(*text);
  Check(once.has_value(), "written record does not decode");
  auto text2 = explorer::EncodeBlockRec(*once);
  Check(text2.has_value(), "record does not encode");
  auto twice = explorer::DecodeBlockRec(*text2);
  Check(twice.has_value() && *twice == *once, "record changed");
}

void IndexFile(std::string_view in) {
  std::string file;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i < in.size() && in[i] != '\n') continue;
    const uint32_t len = static_cast<uint32_t>(i - start);
    const uint32_t crc = static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(in.data() + start), len));
    uint8_t head[8];
    base::StoreLE32(head, len);
    base::StoreLE32(head + 4, crc);
    file.append(reinterpret_cast<const char*>(head), 8);
    file.append(in.substr(start, len));
    start = i + 1;
  }
  file.append("\x10\x00\x00\x00\x01\x02", 6);
  std::filesystem::remove_all(Dir() + "/ix");
  std::filesystem::create_directories(Dir() + "/ix");
  {
    FILE* f = std::fopen((Dir() + "/ix/blocks.dat").c_str(), "wb");
    Check(f != nullptr && std::fwrite(file.data(), 1, file.size(), f) == file.size(), "write index");
    std::fclose(f);
  }
  auto ix = explorer::OpenIndex(Dir() + "/ix");
  if (!ix) return;
  const int64_t height = (*ix)->Height();
  const int64_t supply = (*ix)->Supply();
  const auto stats = (*ix)->Stats();
  for (int64_t h = 0; h <= height; ++h) {
    auto rec = (*ix)->Record(h);
    Check(rec.has_value() && rec->Height == h, "kept record unreadable");
    // The genesis block's transactions are not indexed (they cannot be spent).
    if (h > 0) {
      for (const auto& tx : rec->Txs) Check((*ix)->TxHeight(tx.ID).has_value(), "transaction not found");
    }
  }
  (void)(*ix)->RichList(5);
  (void)(*ix)->Recent(5, height);
  (void)(*ix)->AlgoShare(10);
  Check((*ix)->Close().has_value(), "close");
  ix->reset();
  auto again = explorer::OpenIndex(Dir() + "/ix");
  Check(again.has_value(), "reopen");
  Check((*again)->Height() == height && (*again)->Supply() == supply && (*again)->Stats() == stats,
        "reopened index differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Record(in);
  IndexFile(in);
  return 0;
}
