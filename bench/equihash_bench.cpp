/*
 * Times the verification of ready-made Equihash solutions for the parameter sets (200,9) and
 * (144,5). Each benchmark decodes its hex constant and verifies it once before the timed loop, and
 * skips itself if that fails, so that the cost of a rejection is not reported as the cost of a
 * valid proof. The first goes through a parsed Zcash header, the second hands input, nonce and
 * solution to Verify directly, and both pass the same personalization bytes.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "internal/base/hex.h"
#include "pow/equihash/equihash.h"
#include "pow/equihash/zcash.h"

namespace {

namespace eh = quarlex::pow::equihash;

// The Zcash mainnet genesis header with its (200,9) solution.
constexpr std::string_view kGenesisHeader =
    "040000000000000000000000000000000000000000000000000000000000000000000000db4d7a85"
    "b768123f1dff1d4c4cece70083b2d27e117b4ac2e31d087988a5eac4000000000000000000000000"
    "000000000000000000000000000000000000000090041358ffff071f571200000000000000000000"
    "0000000000000000000000000000000000000000fd4005000a889f00854b8665cd555f4656f68179"
    "d31ccadc1b1f7fb0952726313b16941da348284d67add4686121d4e3d930160c1348d8191c25f12b"
    "267a6a9c131b5031cbf8af1f79c9d513076a216ec87ed045fa966e01214ed83ca02dc1797270a454"
    "720d3206ac7d931a0a680c5c5e099057592570ca9bdf6058343958b31901fce1a15a4f38fd347750"
    "912e14004c73dfe588b903b6c03166582eeaf30529b14072a7b3079e3a684601b9b3024054201f74"
    "40b0ee9eb1a7120ff43f713735494aa27b1f8bab60d7f398bca14f6abb2adbf29b04099121438a79"
    "74b078a11635b594e9170f1086140b4173822dd697894483e1c6b4e8b8dcd5cb12ca4903bc61e108"
    "871d4d915a9093c18ac9b02b6716ce1013ca2c1174e319c1a570215bc9ab5f7564765f7be20524dc"
    "3fdf8aa356fd94d445e05ab165ad8bb4a0db096c097618c81098f91443c719416d39837af6de8501"
    "5dca0de89462b1d8386758b2cf8a99e00953b308032ae44c35e05eb71842922eb69797f68813b59c"
    "af266cb6c213569ae3280505421a7e3a0a37fdf8e2ea354fc5422816655394a9454bac542a9298f1"
    "76e211020d63dee6852c40de02267e2fc9d5e1ff2ad9309506f02a1a71a0501b16d0d36f70cdfd8d"
    "e78116c0c506ee0b8ddfdeb561acadf31746b5a9dd32c21930884397fb1682164cb565cc14e089d6"
    "6635a32618f7eb05fe05082b8a3fae620571660a6b89886eac53dec109d7cbb6930ca698a168f301"
    "a950be152da1be2b9e07516995e20baceebecb5579d7cdbc16d09f3a50cb3c7dffe33f26686d4ff3"
    "f8946ee6475e98cf7b3cf9062b6966e838f865ff3de5fb064a37a21da7bb8dfd2501a29e184f207c"
    "aaba364f36f2329a77515dcb710e29ffbf73e2bbd773fab1f9a6b005567affff605c132e4e4dd69f"
    "36bd201005458cfbd2c658701eb2a700251cefd886b1e674ae816d3f719bac64be649c172ba27a4f"
    "d55947d95d53ba4cbc73de97b8af5ed4840b659370c556e7376457f51e5ebb66018849923db82c1c"
    "9a819f173cccdb8f3324b239609a300018d0fb094adf5bd7cbb3834c69e6d0b3798065c525b20f04"
    "0e965e1a161af78ff7561cd874f5f1b75aa0bc77f720589e1b810f831eac5073e6dd46d00a2793f7"
    "0f7427f0f798f2f53a67e615e65d356e66fe40609a958a05edb4c175bcc383ea0530e67ddbe479a8"
    "98943c6e3074c6fcc252d6014de3a3d292b03f0d88d312fe221be7be7e3c59d07fa0f2f4029e364f"
    "1f355c5d01fa53770d0cd76d82bf7e60f6903bc1beb772e6fde4a70be51d9c7e03c8d6d8dfb361a2"
    "34ba47c470fe630820bbd920715621b9fbedb49fcee165ead0875e6c2b1af16f50b5d6140cc98112"
    "2fcbcf7c5a4e3772b3661b628e08380abc545957e59f634705b1bbde2f0b4e055a5ec5676d859be7"
    "7e20962b645e051a880fddb0180b4555789e1f9344a436a84dc5579e2553f1e5fb0a599c137be36c"
    "abbed0319831fea3fddf94ddc7971e4bcf02cdc93294a9aab3e3b13e3b058235b4f4ec06ba4ceaa4"
    "9d675b4ba80716f3bc6976b1fbf9c8bf1f3e3a4dc1cd83ef9cf816667fb94f1e923ff63fef072e6a"
    "19321e4812f96cb0ffa864da50ad74deb76917a336f31dce03ed5f0303aad5e6a83634f9fcc37109"
    "6f8288b8f02ddded5ff1bb9d49331e4a84dbe1543164438fde9ad71dab024779dcdde0b6602b5ae0"
    "a6265c14b94edd83b37403f4b78fcd2ed555b596402c28ee81d87a909c4e8722b30c71ecdd861b05"
    "f61f8b1231795c76adba2fdefa451b283a5d527955b9f3de1b9828e7b2e74123dd47062ddcc09b05"
    "e7fa13cb2212a6fdbc65d7e852cec463ec6fd929f5b8483cf3052113b13dac91b69f49d1b7d1aec0"
    "1c4a68e41ce157";

// A (144,5) solution for the input "block header" and a zero nonce.
constexpr std::string_view kSolution144 =
    "04854b3fcfd3ce373038b98e617befe5783475584927e4da450a2de7cdfc93951d7cda06a281fc38"
    "b1f553cd1c4ae12d31eb09310159d20403633bcce175533192069db20d5b8d2edf201e1eb8fb37c8"
    "38d0495379e047858e65ed0f3c82ac7f9794cd29";

// Zcash starts the BLAKE2b personalization with these eight characters, so other bytes would give
// other hashes and neither solution would verify. Listing the characters avoids the terminating
// zero that a string literal would add.
constexpr std::array<uint8_t, 8> kZcashPoW = {'Z', 'c', 'a', 's', 'h', 'P', 'o', 'W'};

// With n = 200 and k = 9 a solution has 2^9 = 512 indices of 200 / 10 + 1 = 21 bits, which pack
// into 512 * 21 / 8 = 1344 bytes.
void BM_EquihashVerify200_9(benchmark::State& state) {
  const auto header = eh::ParseZcashHeader(*quarlex::base::HexDecode(kGenesisHeader));
  // The test for a failed parse must come first: the || then stops before header is dereferenced.
  if (!header || !header->VerifyPoW(200, 9, kZcashPoW)) {
    state.SkipWithError("genesis solution does not verify");
    return;
  }
  // DoNotOptimize makes the result count as used, so the compiler cannot drop the call.
  for (auto _ : state) benchmark::DoNotOptimize(header->VerifyPoW(200, 9, kZcashPoW));
}
BENCHMARK(BM_EquihashVerify200_9)->Unit(benchmark::kMicrosecond);

// With n = 144 and k = 5 a solution has 2^5 = 32 indices of 144 / 6 + 1 = 25 bits, which pack into
// 100 bytes, so far fewer hashes are needed than for (200,9).
void BM_EquihashVerify144_5(benchmark::State& state) {
  const std::string_view input = "block header";
  // The view covers the 12 characters without the terminating zero. It points into a string
  // literal, which outlives the loop.
  const quarlex::base::ByteView in(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  // The solution holds only for this input together with this nonce; a change to either needs a
  // new solution.
  const std::array<uint8_t, 32> nonce{};
  const auto solution = *quarlex::base::HexDecode(kSolution144);
  if (!eh::Verify(144, 5, in, kZcashPoW, nonce, solution)) {
    state.SkipWithError("solution does not verify");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(eh::Verify(144, 5, in, kZcashPoW, nonce, solution));
}
BENCHMARK(BM_EquihashVerify144_5)->Unit(benchmark::kMicrosecond);

}  // namespace
