#pragma once
// The AES-based functions of RandomX: the scratchpad generator (one round per
// 16-byte lane), the program generator (four rounds per lane) and the
// scratchpad fingerprint. Single rounds behave exactly like x86 AESENC and
// AESDEC on a 16-byte state in memory order. Hardware AES is used when the CPU
// has it, chosen at run time; results are identical either way.

#include <cstddef>
#include <cstdint>
#include <span>

namespace quarlex::pow::randomx {

// One implementation of the three functions. Output and input sizes are
// multiples of 64 bytes.
struct aesImpl {
  // Fills out; state (64 bytes) ends as the generator's final lanes.
  void (*fillAes1Rx4)(uint8_t* state, uint8_t* out, size_t len);
  // Fills out from state (64 bytes, not changed).
  void (*fillAes4Rx4)(const uint8_t* state, uint8_t* out, size_t len);
  // Writes the 64-byte fingerprint of in.
  void (*hashAes1Rx4)(const uint8_t* in, size_t len, uint8_t* out);
};

// Table-driven AES rounds; works on every CPU.
const aesImpl& softAes();
// AES-NI rounds, or nullptr when the CPU lacks them.
const aesImpl* hardAes();
// hardAes() when available, else softAes().
const aesImpl& bestAes();

// Single rounds of the table-driven implementation (x86 AESENC / AESDEC).
void aesEnc(uint8_t state[16], const uint8_t key[16]);
void aesDec(uint8_t state[16], const uint8_t key[16]);

// The fixed keys and states of the three functions, in memory byte order.
extern const uint8_t kAesGen1RKeys[4][16];
extern const uint8_t kAesGen4RKeys[8][16];
extern const uint8_t kAesHashState[4][16];
extern const uint8_t kAesHashXKeys[2][16];

namespace internal {
// The AES-NI implementation; call only when the CPU supports AES-NI.
const aesImpl& niAes();
}  // namespace internal

}  // namespace quarlex::pow::randomx
