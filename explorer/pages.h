#pragma once
// The explorer's pages as typed render functions over Html: the frame shared
// by every page, the shared transaction card, and one content function per
// page.

#include <map>
#include <string>
#include <vector>

#include "explorer/html.h"
#include "explorer/server.h"
#include "explorer/views.h"

namespace quarlex::explorer {

Html renderLayout(const pageData& p, const Html& content);
Html renderError(int code, const std::string& message);
Html renderTxCard(const TxView& tx);
Html renderHome(const HomeView& v);
Html renderBlock(const BlockView& v);
Html renderTx(const TxView& v);
Html renderAddress(const AddressView& v);
Html renderParents(const ParentsView& v);
Html renderNetwork(const NetworkView& v);
Html renderAPI(const std::vector<APIEndpoint>& rows);

}  // namespace quarlex::explorer
