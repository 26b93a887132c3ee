#pragma once
// The wallet's fixed errors. Callers (the JSON-RPC methods) tell them apart
// by identity, also through wrapping.

#include "internal/base/error.h"

namespace quarlex::wallet {

inline const base::Error ErrWalletLocked =
    base::Error::Fixed("wallet is locked: unlock it with walletpassphrase first");
inline const base::Error ErrKeypoolRanOut =
    base::Error::Fixed("keypool ran out, unlock the wallet and call keypoolrefill first");
inline const base::Error ErrNotEncrypted = base::Error::Fixed("wallet is not encrypted");
inline const base::Error ErrAlreadyEncrypted = base::Error::Fixed("wallet is already encrypted");
inline const base::Error ErrWrongPassphrase =
    base::Error::Fixed("the wallet passphrase entered was incorrect");
inline const base::Error ErrInsufficientFunds = base::Error::Fixed("insufficient funds");

}  // namespace quarlex::wallet
