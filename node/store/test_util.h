#pragma once
// Helpers shared by the store's tests: a temporary directory removed at the
// end of the test, and blocks of chosen serialized sizes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/types/block.h"

namespace quarlex::store::testutil {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qlstore-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A block with one coinbase-shaped transaction whose serialized form is
// exactly `size` bytes (at least 150); `tag` makes its hash distinct.
inline types::Block MakeBlock(size_t size, uint32_t tag, types::Hash prev = {}) {
  types::Block b;
  b.Header.Version = 0x20000000;
  b.Header.PrevBlock = prev;
  b.Header.Nonce = tag;
  types::Tx tx;
  tx.Version = 1;
  tx.Inputs = {types::TxIn{types::OutPoint{types::Hash{}, 0xFFFFFFFF}, {}, tag}};
  tx.Outputs = {types::TxOut{50, {}}};
  b.Txs = {tx};
  size_t base = b.Bytes().size();
  // Grow the output script; its length prefix grows at 253 and 65536 bytes.
  size_t script = size - base;
  b.Txs[0].Outputs[0].ScriptPubKey.assign(script, 0x51);
  while (b.Bytes().size() > size) b.Txs[0].Outputs[0].ScriptPubKey.pop_back();
  if (b.Bytes().size() != size) std::abort();
  return b;
}

}  // namespace quarlex::store::testutil
