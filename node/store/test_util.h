#pragma once
// Helpers shared by the store's tests: a temporary directory removed at the
// end of the test, and blocks of chosen serialized sizes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/types/block.h"
#include "node/store/block_store.h"
#include "node/store/file.h"
#include "internal/testproc/testproc.h"

namespace quarlex::store::testutil {

using testproc::TempDir;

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
  // A payload is only taken back from a data file when its header names
  // its transactions.
  b.Header.MerkleRoot = b.TxMerkleRoot();
  return b;
}

inline std::unique_ptr<BlockStore> Open(const TempDir& dir, Options opt = {}) {
  auto s = OpenBlockStoreOpts(dir.Path(), opt);
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  return s ? std::move(*s) : nullptr;
}

inline BlockMeta Tmpl(int64_t height) {
  BlockMeta m;
  m.Height = height;
  return m;
}

inline uint64_t SizeOf(const std::string& path) { return std::filesystem::file_size(path); }

inline void FlipByte(const std::string& path, uint64_t off) {
  auto f = File::Open(path, O_RDWR);
  ASSERT_TRUE(f);
  uint8_t b;
  ASSERT_TRUE(f->ReadAt({&b, 1}, off));
  b ^= 0x01;
  ASSERT_TRUE(f->WriteAt({&b, 1}, off));
}

inline uint32_t Crc(base::ByteView b) {
  return static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
}

}  // namespace quarlex::store::testutil
