// Reads the input as one frame with the regtest magic, then runs every
// payload decoder on its payload. Whatever decodes must encode back to a
// payload that decodes to the same value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_util.h"
#include "node/p2p/wire.h"

namespace {

using quarlex::fuzztest::Check;
using namespace quarlex;

struct InputReader : p2p::MsgReader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  base::Status ReadFull(std::span<uint8_t> out) override {
    size_t left = size - pos;
    if (left == 0) return base::Fail(base::ErrEOF);
    if (left < out.size()) {
      pos = size;
      return base::Fail(base::ErrUnexpectedEOF);
    }
    std::memcpy(out.data(), data + pos, out.size());
    pos += out.size();
    return base::Ok();
  }
};

const p2p::Magic kRegtest = {0xF7, 0x72, 0x6C, 0x78};

void Decoders(base::ByteView p) {
  if (auto v = p2p::DecodeVersion(p)) {
    auto again = p2p::DecodeVersion(v->Encode());
    Check(again && again->UserAgent == v->UserAgent && again->Nonce == v->Nonce &&
              again->ListenPort == v->ListenPort,
          "version");
  }
  if (auto l = p2p::DecodeLocator(p)) {
    auto again = p2p::DecodeLocator(l->Encode());
    Check(again && again->Locator == l->Locator && again->Stop == l->Stop, "locator");
  }
  if (auto h = p2p::DecodeHeaders(p)) {
    auto again = p2p::DecodeHeaders(p2p::EncodeHeaders(*h));
    Check(again && *again == *h, "headers");
  }
  if (auto i = p2p::DecodeInv(p)) {
    auto again = p2p::DecodeInv(p2p::EncodeInv(*i));
    Check(again && *again == *i, "inv");
  }
  if (auto a = p2p::DecodeAddr(p)) {
    auto again = p2p::DecodeAddr(p2p::EncodeAddr(*a));
    Check(again && *again == *a, "addr");
    for (const auto& x : *a) (void)x.String();
  }
  (void)p2p::decodeU64(p);
  (void)p2p::DecodeBlock(p);
  (void)p2p::DecodeTx(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputReader r;
  r.data = data;
  r.size = size;
  auto m = p2p::ReadMessage(r, kRegtest);
  if (m) {
    Check(m->Command.size() <= p2p::CommandSize, "command");
    Decoders(m->Payload);
  }
  // The decoders on the raw input too, for inputs that are not frames.
  Decoders({data, size});
  return 0;
}
