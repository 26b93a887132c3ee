#pragma once
// The one version of every program of the system, and the line that
// "-version" prints: "<program> <version> (<toolchain> <os>/<arch>)".

#include <string>
#include <string_view>

namespace quarlex::version {

inline constexpr std::string_view String = "1.0.0-testnet4";

// The compiler that built the program, as one word ("gcc12.2.0").
std::string Toolchain();
// The operating system and architecture of the build ("linux/amd64").
std::string Platform();
// "<program> <String> (<Toolchain> <Platform>)", without a line end.
std::string Line(std::string_view program);

}  // namespace quarlex::version
