// The node wallet's two files. The input is decoded as the wallet file
// "wallet.dat" and as one history record (by the quick reader and by the
// JSON reader); its lines, each framed as a record, followed by a torn frame,
// make a history log "wallettx.dat" that is opened, closed and opened again.
// What decodes is written in a form that decodes and writes the same again;
// the quick reader agrees with the JSON reader; a reopened log holds what the
// first opening kept.
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_util.h"
#include "internal/base/bytes.h"
#include "node/wallet/codec.h"
#include "node/wallet/history.h"

namespace {

using quarlex::fuzztest::Check;
using namespace quarlex;

const std::string& Dir() {
  static const std::string dir = [] {
    std::string tmpl = quarlex::fuzztest::ScratchDir("wallet");
    return tmpl;
  }();
  return dir;
}

base::ByteView View(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Writing mends invalid UTF-8 in texts (as \ufffd, which the next writing
// spells as its UTF-8 bytes), so the content of the first written form is
// what must stay: once decoded, every further writing and decoding keeps it.
void WalletFile(base::ByteView in) {
  auto d = wallet::decodeFile(in);
  if (!d) return;
  auto once = wallet::decodeFile(View(wallet::encodeFile(*d)));
  Check(once.has_value(), "wallet file does not decode back");
  const std::string text = wallet::encodeFile(*once);
  auto twice = wallet::decodeFile(View(text));
  Check(twice.has_value() && wallet::encodeFile(*twice) == text, "wallet file changed");
}

bool AllHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

void Record(base::ByteView in) {
  auto r = wallet::decodeRecJSON(in);
  if (r) {
    auto once = wallet::decodeRecJSON(View(wallet::encodeRec(*r)));
    Check(once.has_value(), "record does not decode back");
    const std::string text = wallet::encodeRec(*once);
    auto twice = wallet::decodeRecJSON(View(text));
    Check(twice.has_value() && wallet::encodeRec(*twice) == text, "record changed");
  }
  // The quick reader only looks for the end of the transaction's text; the
  // opening of the log decodes it as hexadecimal and, when that fails, reads
  // the record with the JSON reader. A record that passes both must read the
  // same with the JSON reader.
  wallet::histRecView v;
  if (wallet::decodeRecFast(in, v) && AllHex(v.raw)) {
    Check(r.has_value(), "quick reader took a record the JSON reader refuses");
    Check(r->k == v.k && r->raw == v.raw && r->b == v.b && r->h == v.h && r->bt == v.bt && r->rt == v.rt &&
              r->me == v.me,
          "quick and JSON readers differ");
  }
}

void Log(base::ByteView in) {
  base::Bytes file;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i < in.size() && in[i] != '\n') continue;
    const uint32_t len = static_cast<uint32_t>(i - start);
    const uint32_t crc = static_cast<uint32_t>(::crc32(0, in.data() + start, len));
    uint8_t head[8];
    base::StoreLE32(head, len);
    base::StoreLE32(head + 4, crc);
    file.insert(file.end(), head, head + 8);
    file.insert(file.end(), in.begin() + static_cast<std::ptrdiff_t>(start), in.begin() + static_cast<std::ptrdiff_t>(i));
    start = i + 1;
  }
  // The torn tail: a frame head that claims more than there is.
  file.insert(file.end(), {0xff, 0x00, 0x00, 0x00, 0x01, 0x02});
  const std::string path = Dir() + "/wallettx.dat";
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    Check(f != nullptr && std::fwrite(file.data(), 1, file.size(), f) == file.size(), "write log");
    std::fclose(f);
  }
  auto h = wallet::history::openHistory(path, nullptr);
  if (!h) return;
  const size_t n = h->txs.size();
  const types::Hash tip = h->tip;
  const int64_t tipH = h->tipH;
  Check(h->close().has_value(), "close");
  auto again = wallet::history::openHistory(path, nullptr);
  Check(again.has_value(), "reopen");
  Check(again->txs.size() == n && again->tip == tip && again->tipH == tipH, "reopened log differs");
  for (const auto& [id, w] : h->txs) {
    auto it = again->txs.find(id);
    Check(it != again->txs.end() && it->second.block == w.block && it->second.height == w.height,
          "transaction lost on reopening");
  }
  Check(again->close().has_value(), "close");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::ByteView in(data, size);
  WalletFile(in);
  Record(in);
  Log(in);
  return 0;
}
