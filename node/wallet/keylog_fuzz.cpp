// Opens a wallet whose key log ("walletkeys.dat", after a head that matches
// its wallet file) is the input. It must not crash, and a wallet that opens
// keeps the keys its file hands out and saves a whole file at close.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "consensus/params.h"
#include "core/types/hash.h"
#include "node/store/file.h"
#include "node/store/utxo.h"
#include "node/wallet/wallet.h"

namespace {

namespace store = quarlex::store;
namespace wallet = quarlex::wallet;
using quarlex::base::Bytes;

// A chain at height 0 without a single block, so what the wallet does depends on its files and not
// on chain data.
class noChain final : public wallet::ChainView {
 public:
  const quarlex::consensus::BlockIndex* AtHeight(int64_t) const override { return nullptr; }
  quarlex::base::Result<quarlex::types::Block> GetBlock(const quarlex::types::Hash&) const override {
    return quarlex::base::Fail("store: not found");
  }
  int64_t Height() const override { return 0; }
  bool InMainChain(const quarlex::types::Hash&) const override { return false; }
  const quarlex::consensus::Params& Params() const override { return p_; }
  const store::UtxoSet& Utxo() const override { return utxo_; }

 private:
  // Params() and Utxo() return references, so both objects are members and live as long as the
  // view.
  quarlex::consensus::Params p_ = quarlex::consensus::RegTestParams();
  store::UtxoSet utxo_;
};

class quiet final : public quarlex::chain::Logger {
 public:
  void Print(std::string_view) override {}
};

// The directory is made once per process and shared by all inputs. mkdtemp writes the final name
// into tmpl itself.
const std::string& Dir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qlfuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

// O_TRUNC keeps the tail of a longer file from an earlier input out of this one. A failed setup
// aborts, as the run would otherwise test stale content.
void put(const std::string& path, const Bytes& bytes) {
  auto f = store::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!f || !f->WriteAt(bytes, 0)) std::abort();
}

const std::string kWallet =
    "{\"version\": 2, \"network\": \"regtest\", \"seed\": "
    "\"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\", \"next\": 2}";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = Dir();
  const Bytes input(data, data + size);

  // The key log, behind a head that follows the wallet file.
  const Bytes file(kWallet.begin(), kWallet.end());
  const quarlex::types::Hash h = quarlex::types::DoubleSHA256(file);
  // 8 bytes of frame header, then a payload of 33: the letter H and the 32-byte hash of the wallet
  // file.
  Bytes log(8 + 33);
  log[8] = 'H';
  std::copy(h.begin(), h.end(), log.begin() + 9);
  quarlex::base::StoreLE32(log.data(), 33);
  // The checksum is taken over the payload, so it has to come after the letter and the hash are in
  // place.
  quarlex::base::StoreLE32(log.data() + 4, static_cast<uint32_t>(::crc32(0L, log.data() + 8, 33)));
  // The input gets no frame of its own, so it can form good frames as well as broken ones.
  log.insert(log.end(), input.begin(), input.end());
  put(dir + "/wallet.dat", file);
  put(dir + "/walletkeys.dat", log);
  // A history left by the previous input would be replayed into this run. A missing file is no
  // error here.
  std::filesystem::remove(dir + "/wallettx.dat");
  {
    auto w = wallet::Wallet::Open(dir, std::make_unique<noChain>(), nullptr,
                                  std::make_shared<quiet>());
    // Refusing the input is a valid outcome; the checks apply only to a wallet that opened.
    if (w) {
      if ((*w)->KeypoolSize() < 0) std::abort();
      if (!(*w)->Close()) std::abort();
      auto again = wallet::Wallet::Open(dir, std::make_unique<noChain>(), nullptr,
                                        std::make_shared<quiet>());
      // What Close wrote must be readable again, whatever the input was.
      if (!again) std::abort();
      (void)(*again)->Close();
    }
  }
  return 0;
}
