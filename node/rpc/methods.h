#pragma once
// Registration of the method groups. Each group has one function that adds
// its methods (name, help line, handler) to the table; registerAll
// (methods.cpp) calls every group that is built.

#include "node/rpc/server.h"

namespace quarlex::rpc {

// stop, help, uptime (control.cpp).
void registerControlMethods(MethodTable& t);

// getnetworkinfo, getpeerinfo, getconnectioncount, addnode, setban,
// listbanned, clearbanned (net_methods.cpp).
void registerNetMethods(MethodTable& t);
// The eighteen wallet methods (wallet.cpp).
void registerWalletMethods(MethodTable& t);
// getmininginfo, getblocktemplate, submitblock, generatetoaddress,
// getnetworkhashps (mining_methods.cpp).
void registerMiningMethods(MethodTable& t);
// createauxblock, submitauxblock, getauxblock (aux_methods.cpp).
void registerAuxMethods(MethodTable& t);
// getrawtransaction, sendrawtransaction, getmempoolinfo, getrawmempool,
// estimatesmartfee (tx_methods.cpp).
void registerTxMethods(MethodTable& t);

// getblockchaininfo, getblockcount, getbestblockhash, getblockhash, getblock,
// getblockheader, getdifficulty, getfinality (chain_methods.cpp).
void registerChainMethods(MethodTable& t);
// getparentregistry, getparentalerts, getparentregistrysummary (registry_methods.cpp).
void registerRegistryMethods(MethodTable& t);
// getblockstats, gettxoutsetinfo (stats_methods.cpp).
void registerStatsMethods(MethodTable& t);

}  // namespace quarlex::rpc
