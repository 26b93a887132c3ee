// QR symbols for payment URIs: encoding with the full mask search plus the
// SVG document, for a typical URI and for the largest symbol (version 10).
#include <benchmark/benchmark.h>

#include <string>

#include "internal/qr/qr.h"

namespace {

using namespace quarlex;

void EncodeAndSVG(benchmark::State& state, const base::Bytes& data) {
  for (auto _ : state) {
    auto q = qr::Encode(data);
    if (!q) {
      state.SkipWithError("encode failed");
      break;
    }
    std::string svg = q->SVG();
    benchmark::DoNotOptimize(svg);
  }
}

void BM_QREncodeURI(benchmark::State& state) {
  std::string uri = "quarlex:tQ86sYcEmthrLbDfcVNTiPMWB321AQXLBD";
  uri.resize(43, 'x');
  EncodeAndSVG(state, base::Bytes(uri.begin(), uri.end()));
}
BENCHMARK(BM_QREncodeURI)->Unit(benchmark::kMicrosecond);

void BM_QREncodeVersion10(benchmark::State& state) {
  base::Bytes data(213);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  EncodeAndSVG(state, data);
}
BENCHMARK(BM_QREncodeVersion10)->Unit(benchmark::kMicrosecond);

}  // namespace
