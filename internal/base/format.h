#pragma once
// Go-style formatting: Sprintf("block %s: %w", hash, err) with the verbs
// %s %d %v %q %w %x %X %c %f %t and %%, flags '-' '+' '0' ' ', width and
// precision. Errorf builds an Error whose cause is the argument of %w, so the
// wrapped fixed error stays recognisable through Error::Is.
//
// Arguments: integers, bool, floating point, anything convertible to
// std::string_view, Error, and any type with a `String()` method.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/error.h"

namespace quarlex::base {

struct FmtArg {
  enum class Kind { Int, Uint, Float, Bool, Str, Err };
  Kind kind = Kind::Str;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string_view s;
  std::string owned;  // backing store for String() results
  const Error* err = nullptr;
};

template <class T>
FmtArg MakeFmtArg(const T& v) {
  FmtArg a;
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    a.kind = FmtArg::Kind::Bool;
    a.b = v;
  } else if constexpr (std::is_enum_v<U>) {
    a.kind = FmtArg::Kind::Int;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = FmtArg::Kind::Int;
    a.i = v;
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = FmtArg::Kind::Uint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = FmtArg::Kind::Float;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_same_v<U, Error>) {
    a.kind = FmtArg::Kind::Err;
    a.err = &v;
    a.s = v.Message();
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    a.kind = FmtArg::Kind::Str;
    a.s = std::string_view(v);
  } else if constexpr (requires { v.String(); }) {
    a.kind = FmtArg::Kind::Str;
    a.owned = std::string(v.String());
  } else {
    static_assert(sizeof(U) == 0, "type cannot be formatted");
  }
  return a;
}

// Formats with a pre-built argument list. `wrapped` receives the first %w
// argument's error (nullptr when there is none).
std::string FormatArgs(std::string_view fmt, FmtArg* args, size_t n, const Error** wrapped);

template <class... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  FmtArg list[sizeof...(Args) + 1] = {MakeFmtArg(args)...};
  return FormatArgs(fmt, list, sizeof...(Args), nullptr);
}

template <class... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  FmtArg list[sizeof...(Args) + 1] = {MakeFmtArg(args)...};
  const Error* wrapped = nullptr;
  std::string msg = FormatArgs(fmt, list, sizeof...(Args), &wrapped);
  if (wrapped != nullptr) return Error::Wrap(std::move(msg), *wrapped);
  return Error::New(std::move(msg));
}

// Go's strconv.Quote: double quotes, backslash escapes, invalid UTF-8 and
// non-printable bytes as \x.. escapes.
std::string Quote(std::string_view s);

}  // namespace quarlex::base
