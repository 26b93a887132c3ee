#pragma once
#include <array>
#include <cstdint>
#include <span>

namespace quarlex::pow::groestl {

// Double Groestl-512: the first 32 bytes of Groestl-512(Groestl-512(data)).
std::array<uint8_t, 32> GroestlcoinHash(std::span<const uint8_t> data);

}  // namespace quarlex::pow::groestl
