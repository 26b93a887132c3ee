// Decodes the input as an undo record and, with its digest appended, as an
// unspent-output snapshot. What decodes must encode back to an equal value.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "fuzz/fuzz_util.h"
#include "internal/base/sha256.h"
#include "node/store/file.h"
#include "node/store/utxo.h"

namespace {

using quarlex::fuzztest::Check;
using quarlex::base::Bytes;
namespace store = quarlex::store;

// Runs the input through two decoders: the undo record in memory, the snapshot through a file in
// one scratch directory that is reused from input to input. An accepted snapshot is saved and
// loaded into a second set, and the two are compared.
const std::string& Dir() {
  static const std::string dir = [] {
    std::string tmpl = quarlex::fuzztest::ScratchDir("store");
    return tmpl;
  }();
  return dir;
}

// Copies the set into a map ordered by outpoint, so the comparison does not depend on the order in
// which ForEach visits the entries.
std::map<quarlex::types::OutPoint, store::UtxoEntry> Dump(const store::UtxoSet& s) {
  std::map<quarlex::types::OutPoint, store::UtxoEntry> m;
  s.ForEach([&](const quarlex::types::OutPoint& o, const store::UtxoEntry& e) { m.emplace(o, e); });
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes input(data, data + size);
  if (auto u = store::DecodeUndo(input)) {
    auto back = store::DecodeUndo(u->Bytes());
    Check(back.has_value() && *back == *u, "undo");
  }

  Bytes file = input;
  // Mutated input would practically never end in its own SHA-256, so it is computed here.
  auto digest = quarlex::base::Sha256(input);
  file.insert(file.end(), digest.begin(), digest.end());
  {
    // O_TRUNC drops the tail of a longer file left by an earlier input.
    auto f = store::File::Open(Dir() + "/utxo.snap", O_WRONLY | O_CREAT | O_TRUNC);
    Check(f.has_value() && f->WriteAt(file, 0).has_value(), "write input");
  }
  store::UtxoSet s;
  if (s.LoadSnapshot(Dir())) {
    Check(s.SaveSnapshot(Dir()).has_value(), "save");
    store::UtxoSet again;
    Check(again.LoadSnapshot(Dir()).has_value(), "reload");
    Check(Dump(again) == Dump(s) && again.Tip() == s.Tip(), "snapshot");
  }
  return 0;
}
