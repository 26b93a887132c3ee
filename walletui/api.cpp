// The API table: exact paths and methods; everything else below /api/ is the
// catch-all 404.
#include "walletui/server.h"

namespace quarlex::walletui {

void Server::api(const http::Request& r, http::Response& w) {
  (void)r;
  jsonErr(w, 404, "not_found", "unknown API endpoint");
}

}  // namespace quarlex::walletui
