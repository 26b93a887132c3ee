// The server's method names and the list of method groups.

#include "node/rpc/methods.h"

namespace quarlex::rpc {

// In byte order (MethodTable::Add searches it).
const std::vector<std::string_view> kMethodNames = {
    "addnode",
    "backupwallet",
    "clearbanned",
    "createauxblock",
    "encryptwallet",
    "estimatesmartfee",
    "generatetoaddress",
    "getaddressesbylabel",
    "getauxblock",
    "getbalance",
    "getbestblockhash",
    "getblock",
    "getblockchaininfo",
    "getblockcount",
    "getblockhash",
    "getblockheader",
    "getblockstats",
    "getblocktemplate",
    "getconnectioncount",
    "getdifficulty",
    "getfinality",
    "getmempoolinfo",
    "getmininginfo",
    "getnetworkhashps",
    "getnetworkinfo",
    "getnewaddress",
    "getparentalerts",
    "getparentregistry",
    "getparentregistrysummary",
    "getpeerinfo",
    "getrawmempool",
    "getrawtransaction",
    "gettransaction",
    "gettxoutsetinfo",
    "getwalletinfo",
    "help",
    "keypoolrefill",
    "listbanned",
    "listlabels",
    "listtransactions",
    "listunspent",
    "sendmany",
    "sendrawtransaction",
    "sendtoaddress",
    "setban",
    "setlabel",
    "stop",
    "submitauxblock",
    "submitblock",
    "uptime",
    "validateaddress",
    "walletlock",
    "walletpassphrase",
    "walletpassphrasechange",
};

// Every group adds to the same table, so this is the one place that ties a group to the server: a
// new group has to be called here. A new method also needs its name in kMethodNames, at its place
// in byte order, because MethodTable::Add searches that list. For example, "getblockstats" sits
// after "getblockheader" and before "getblocktemplate"; a name put at the end of the list instead
// would break the order that the search relies on.
void registerAll(MethodTable& t) {
  registerControlMethods(t);
  registerChainMethods(t);
  registerRegistryMethods(t);
  registerStatsMethods(t);
  registerWalletMethods(t);
  registerMiningMethods(t);
  registerAuxMethods(t);
  registerTxMethods(t);
  registerNetMethods(t);
}

}  // namespace quarlex::rpc
