#pragma once
// Replaces the process-wide proof-of-work hook for the life of a scope, so
// that tests can run header and block checks without real proof of work.

#include "consensus/pow_check.h"

namespace quarlex::consensus::testutil {

class ScopedPowVerify {
 public:
  explicit ScopedPowVerify(PowVerifyFn fn) : saved_(powVerify) { powVerify = fn; }
  ~ScopedPowVerify() { powVerify = saved_; }
  ScopedPowVerify(const ScopedPowVerify&) = delete;
  ScopedPowVerify& operator=(const ScopedPowVerify&) = delete;

 private:
  PowVerifyFn saved_;
};

// Hooks that accept or refuse every header.
inline base::Result<bool> AlwaysMeets(int, base::ByteView, const BigInt&) { return true; }
inline base::Result<bool> NeverMeets(int, base::ByteView, const BigInt&) { return false; }

}  // namespace quarlex::consensus::testutil
