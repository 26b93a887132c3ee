// The routes of the explorer's web server and the handlers of its pages and
// JSON API.

#include <cmath>

#include "explorer/errors.h"
#include "explorer/format.h"
#include "explorer/pages.h"
#include "explorer/server.h"
#include "internal/qr/qr.h"

namespace quarlex::explorer {

namespace {

using json::Node;
using Args = std::vector<std::string>;

Node S(std::string s) { return Node::String(std::move(s)); }
Node I(int64_t v) { return Node::Int(v); }

// Splits a path at its slashes and skips the first character, which is taken to be the leading
// slash. "/block/{}" gives "block" and "{}". A trailing slash gives a last empty part: "/api/"
// becomes "api" and "", and "/" becomes one empty part. An empty string gives no parts at all.
std::vector<std::string> parts(std::string_view pattern) {
  std::vector<std::string> out;
  size_t i = 1;
  while (i <= pattern.size()) {
    size_t j = pattern.find('/', i);
    if (j == std::string_view::npos) j = pattern.size();
    out.emplace_back(pattern.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// One row of /api/blocks. The reward goes out twice, as decimal text and as whole base units, so a
// reader need not do floating-point arithmetic on coins. A difficulty that is NaN or infinite is
// written as 0, because JSON has no way to write such numbers.
Node blockSummary(const BlockMeta& m) {
  return Node::Map()
      .Set("algo", S(m.Algo))
      .Set("auxpow", Node::Bool(m.Aux))
      .Set("difficulty", Node::Double(std::isfinite(m.Difficulty) ? m.Difficulty : 0))
      .Set("feessat", I(m.Fees))
      .Set("hash", S(m.Hash))
      .Set("height", I(m.Height))
      .Set("miner", S(m.Miner))
      .Set("ntx", I(m.NTx))
      .Set("parentchaintag", S(m.Tag))
      .Set("reward", S(FormatQLXPlain(m.Reward)))
      .Set("rewardsat", I(m.Reward))
      .Set("size", I(m.Size))
      .Set("time", I(m.Time));
}

// Needs a toJSON overload for T and keeps the order of v. An empty vector gives an empty array,
// not null.
template <class T>
Node listOf(const std::vector<T>& v) {
  Node a = Node::Array();
  for (const auto& x : v) a.Push(toJSON(x));
  return a;
}

}  // namespace

// Appends the HTML routes to routes_, each with a page handler. A handler fills the response and
// returns Ok, or returns an error before it has written anything. Those that capture this need the
// Server to stay at the same address for as long as its routes can run.
void Server::addPages() {
  auto add = [&](std::string_view pattern, PageHandler h) {
    Route r;
    r.parts = parts(pattern);
    r.page = std::move(h);
    routes_.push_back(std::move(r));
  };
  add("/", [this](const http::Request&, http::Response& w, const Context& ctx, const Args&) -> base::Status {
    HomeView v = homeView(env_, ctx);
    // The content is passed as a callback that refers to the local v, so renderCode must call it
    // before returning and must not keep it.
    renderCode(w, ctx, 200, "home", "Quarlex Explorer", [&] { return renderHome(v); });
    return base::Ok();
  });
  add("/block/{}", [this](const http::Request&, http::Response& w, const Context& ctx, const Args& a) -> base::Status {
    auto v = blockView(env_, ctx, a[0]);
    if (!v) return base::Fail(v.error());
    renderCode(w, ctx, 200, "block", base::Sprintf("Block %d", v->Height), [&] { return renderBlock(*v); });
    return base::Ok();
  });
  add("/tx/{}", [this](const http::Request&, http::Response& w, const Context& ctx, const Args& a) -> base::Status {
    auto v = txView(env_, ctx, a[0]);
    if (!v) return base::Fail(v.error());
    renderCode(w, ctx, 200, "tx", "Transaction " + shortHash(v->TxID), [&] { return renderTx(*v); });
    return base::Ok();
  });
  add("/address/{}", [this](const http::Request& req, http::Response& w, const Context& ctx, const Args& a) -> base::Status {
    auto v = addressView(env_, a[0], queryValue(req.query, "page"));
    if (!v) return base::Fail(v.error());
    renderCode(w, ctx, 200, "address", "Address " + v->Address, [&] { return renderAddress(*v); });
    return base::Ok();
  });
  add("/search", [this](const http::Request& req, http::Response& w, const Context& ctx, const Args&) -> base::Status {
    auto r = search(env_, ctx, queryValue(req.query, "q"));
    if (!r) return base::Fail(r.error());
    // The result's path, every segment escaped as a URL path.
    std::string loc;
    // parts() cuts the path up and href() escapes each piece, so the slashes survive while a
    // space, quote or question mark inside a piece is percent-encoded: "/tx/a b" becomes
    // "/tx/a%20b". For the same reason a result's URL cannot carry a query string.
    for (const std::string& seg : parts(r->URL)) loc += "/" + href(seg).str();
    // 303 tells the browser to fetch the new location with GET. The short body is a link for
    // clients that do not follow redirects.
    w.status = 303;
    w.Set("Location", loc);
    w.Set("Content-Type", "text/html; charset=utf-8");
    w.body = "<a href=\"" + attr(loc).str() + "\">See Other</a>.\n\n";
    return base::Ok();
  });
  add("/parents", [this](const http::Request&, http::Response& w, const Context& ctx, const Args&) -> base::Status {
    ParentsView v = parents(env_, ctx, 12);
    renderCode(w, ctx, 200, "parents", "Parent chains", [&] { return renderParents(v); });
    return base::Ok();
  });
  add("/network", [this](const http::Request&, http::Response& w, const Context& ctx, const Args&) -> base::Status {
    NetworkView v = network(env_, ctx);
    renderCode(w, ctx, 200, "network", "Network", [&] { return renderNetwork(v); });
    return base::Ok();
  });
  add("/api-docs", [this](const http::Request&, http::Response& w, const Context& ctx, const Args&) -> base::Status {
    renderCode(w, ctx, 200, "api", "API", [&] { return renderAPI(apiEndpoints()); });
    return base::Ok();
  });
  add("/qr/{}", [](const http::Request&, http::Response& w, const Context&, const Args& a) -> base::Status {
    std::string addr = a[0];
    // The suffix is optional: /qr/X and /qr/X.svg give the same image. It has to go before the
    // text is decoded as an address.
    if (addr.ends_with(".svg")) addr.resize(addr.size() - 4);
    if (!DecodeAddress(addr)) return base::Fail(errBadRequest("invalid address"));
    std::string payload = "quarlex:" + addr;
    auto code = qr::Encode(base::ByteView(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    if (!code) return base::Fail(errBadRequest("cannot encode"));
    w.status = 200;
    w.Set("Content-Type", "image/svg+xml");
    // The image depends on nothing but the address, so shared caches may keep it for a day (86,400
    // s).
    w.Set("Cache-Control", "public, max-age=86400");
    w.body = code->SVG();
    return base::Ok();
  });
}

// Appends the JSON routes. Their handlers return a value or an error and are given no response to
// write to, so status and headers are up to whoever runs r.api. Several use the same view
// functions as the HTML pages, so a change to blockView, txView, addressView, parents, network or
// search shows in both.
void Server::addAPI() {
  auto add = [&](std::string_view pattern, APIHandler h) {
    Route r;
    r.parts = parts(pattern);
    r.api = std::move(h);
    routes_.push_back(std::move(r));
  };
  // The list comes from the same apiEndpoints() table as the /api-docs page, which keeps the two
  // in step.
  add("/api/", [](const http::Request&, const Context&, const Args&) -> base::Result<APIResult> {
    Node eps = Node::Array();
    for (const auto& e : apiEndpoints())
      eps.Push(Node::Record().Set("path", S(e.Path)).Set("description", S(e.Desc)));
    return APIResult(Node::Map().Set("endpoints", std::move(eps)).Set("name", S("Quarlex explorer API")).Set("ticker", S("QLX")));
  });
  add("/api/status", [this](const http::Request&, const Context& ctx, const Args&) -> base::Result<APIResult> {
    // Taken once, so the figures read through live come from the same object. The index is asked
    // separately, and its counts and supply can belong to another height than live->Blocks.
    auto live = live_->Get(ctx);
    Node algos = Node::Map();
    for (const AlgoRow& r : algoRows(env_, *live)) algos.Set(r.Name, toJSON(r));
    auto st = cfg_.Index->Stats();
    int64_t supply = cfg_.Index->Supply();
    // nodeerrors is null when nothing failed and otherwise an array of texts, never an empty
    // array.
    Node errs = Node::Null();
    if (!live->Errors.empty()) {
      errs = Node::Array();
      for (const std::string& e : live->Errors) errs.Push(S(e));
    }
    Node fin = Node::Map()
                   .Set("depth", I(live->FinalDepth))
                   .Set("families", I(live->FinalFams))
                   .Set("lastfinal", live->LastFinal ? toJSON(*live->LastFinal) : Node::Null())
                   .Set("perfamily", I(live->FinalPerFam));
    return APIResult(Node::Map()
                         .Set("alerts", Node::Map().Set("deep", I(live->DeepAlerts())).Set("total", I(static_cast<int64_t>(live->Alerts.size()))))
                         .Set("algos", std::move(algos))
                         .Set("bestblockhash", S(live->BestHash))
                         .Set("chain", S(live->Chain))
                         .Set("connections", I(live->Connections))
                         .Set("finality", std::move(fin))
                         .Set("height", I(live->Blocks))
                         .Set("index", Node::Map().Set("addresses", I(st.Addresses)).Set("txs", I(st.Txs)).Set("utxos", I(st.UTXOs)))
                         .Set("initialblockdownload", Node::Bool(live->IBD))
                         .Set("mempool", Node::Map().Set("bytes", I(live->MempoolBytes)).Set("size", I(live->MempoolSize)))
                         .Set("name", S("Quarlex"))
                         .Set("nodeerrors", std::move(errs))
                         .Set("supply", Node::Map()
                                            .Set("circulating", S(FormatQLXPlain(supply)))
                                            .Set("circulatingsat", I(supply))
                                            .Set("max", S(FormatQLXPlain(kMaxSupply)))
                                            .Set("maxsat", I(kMaxSupply)))
                         .Set("sync", toJSON(syncStatus(env_)))
                         .Set("ticker", S("QLX")));
  });
  // The supply is read once so that the text and base-unit fields agree. total repeats the
  // circulating figure, while max is the constant kMaxSupply.
  add("/api/supply", [this](const http::Request&, const Context&, const Args&) -> base::Result<APIResult> {
    int64_t supply = cfg_.Index->Supply();
    return APIResult(Node::Map()
                         .Set("circulating", S(FormatQLXPlain(supply)))
                         .Set("circulatingsat", I(supply))
                         .Set("height", I(cfg_.Index->Height()))
                         .Set("max", S(FormatQLXPlain(kMaxSupply)))
                         .Set("maxsat", I(kMaxSupply))
                         .Set("ticker", S("QLX"))
                         .Set("total", S(FormatQLXPlain(supply))));
  });
  // Makes the handlers of the two routes below. The inner lambda copies this and circulating,
  // since supplyText and its argument are gone by the time a request arrives. The answer is a
  // plainText holding just the number, not a JSON object.
  auto supplyText = [this](bool circulating) {
    return [this, circulating](const http::Request&, const Context&, const Args&) -> base::Result<APIResult> {
      return APIResult(plainText{FormatQLXPlain(circulating ? cfg_.Index->Supply() : kMaxSupply)});
    };
  };
  add("/api/supply/circulating", supplyText(true));
  add("/api/supply/max", supplyText(false));
  add("/api/blocks", [this](const http::Request& req, const Context&, const Args&) -> base::Result<APIResult> {
    // A bad limit is not an error: the default of 20 stays. "50" gives 50, while "0", "101",
    // "1000" and "ten" all give 20. The length and digit tests come before std::stoi, which throws
    // on text that is no number or is too large.
    int limit = 20;
    {
      std::string l = queryValue(req.query, "limit");
      bool ok = !l.empty() && l.size() <= 3;
      for (char c : l) ok = ok && c >= '0' && c <= '9';
      if (ok) {
        int v = std::stoi(l);
        if (v >= 1 && v <= 100) limit = v;
      }
    }
    // Stands for no starting height. A request cannot produce it, since only digits after an
    // optional plus sign are accepted.
    int64_t from = -1;
    std::string f = queryValue(req.query, "from");
    if (!f.empty()) {
      std::string_view d = f;
      if (d[0] == '+') d.remove_prefix(1);
      // Unlike limit, a bad from is refused, as a silent default would return other blocks than
      // those asked for. Eighteen digits reach 999,999,999,999,999,999 at most, which fits in 64
      // bits, so std::stoll cannot overflow.
      bool ok = !d.empty() && d.size() <= 18;
      for (char c : d) ok = ok && c >= '0' && c <= '9';
      if (!ok) return base::Fail(errBadRequest("from must be a height"));
      from = std::stoll(std::string(d));
    }
    Node list = Node::Array();
    for (const BlockMeta& m : cfg_.Index->Recent(limit, from)) list.Push(blockSummary(m));
    return APIResult(std::move(list));
  });
  add("/api/block/{}", [this](const http::Request&, const Context& ctx, const Args& a) -> base::Result<APIResult> {
    auto v = blockView(env_, ctx, a[0]);
    if (!v) return base::Fail(v.error());
    return APIResult(toJSON(*v));
  });
  add("/api/tx/{}", [this](const http::Request&, const Context& ctx, const Args& a) -> base::Result<APIResult> {
    auto v = txView(env_, ctx, a[0]);
    if (!v) return base::Fail(v.error());
    return APIResult(toJSON(*v));
  });
  add("/api/address/{}", [this](const http::Request& req, const Context&, const Args& a) -> base::Result<APIResult> {
    auto v = addressView(env_, a[0], queryValue(req.query, "page"));
    if (!v) return base::Fail(v.error());
    return APIResult(toJSON(*v));
  });
  // An array in the order of algoRows, where /api/status puts the same rows in a map keyed by
  // name.
  add("/api/algos", [this](const http::Request&, const Context& ctx, const Args&) -> base::Result<APIResult> {
    return APIResult(listOf(algoRows(env_, *live_->Get(ctx))));
  });
  add("/api/parents", [this](const http::Request&, const Context& ctx, const Args&) -> base::Result<APIResult> {
    ParentsView v = parents(env_, ctx, 100);
    Node chains = Node::Array();
    for (const TagView& t : v.Tags)
      chains.Push(Node::Map()
                      .Set("alerts", I(t.Alerts))
                      .Set("deep", Node::Bool(t.Deep))
                      .Set("entries", I(t.Count))
                      .Set("recent", listOf(t.Entries))
                      .Set("tag", S(t.Tag)));
    return APIResult(Node::Map().Set("alerts", listOf(v.Alerts)).Set("chains", std::move(chains)).Set("deepalerts", I(v.Deep)));
  });
  add("/api/network", [this](const http::Request&, const Context& ctx, const Args&) -> base::Result<APIResult> {
    NetworkView v = network(env_, ctx);
    // The rows are records: their keys in field order.
    Node txs = Node::Array();
    for (const MempoolTx& t : v.Mempool)
      txs.Push(Node::Record()
                   .Set("txid", S(t.TxID))
                   .Set("size", I(t.Size))
                   .Set("fee", Node::Double(std::isfinite(t.Fee) ? t.Fee : 0))
                   .Set("time", I(t.Time)));
    Node rich = Node::Array();
    for (const RichRow& r : v.Rich)
      rich.Push(Node::Record()
                    .Set("rank", I(r.Rank))
                    .Set("address", S(r.Address))
                    .Set("balancesat", I(r.Balance))
                    .Set("balance", S(r.BalanceQLX))
                    .Set("supply_pct", Node::Double(r.Pct)));
    // txs and rich are moved into the answer and must not be used after this. v.Live is
    // dereferenced here, so network() has to set it in every case.
    return APIResult(Node::Map()
                         .Set("connections", I(v.Live->Connections))
                         .Set("in", I(v.Live->ConnIn))
                         .Set("mempool", Node::Map().Set("bytes", I(v.Live->MempoolBytes)).Set("size", I(v.Live->MempoolSize)).Set("txs", std::move(txs)))
                         .Set("out", I(v.Live->ConnOut))
                         .Set("peers", listOf(v.Peers))
                         .Set("richlist", std::move(rich))
                         .Set("subversion", S(v.Live->SubVersion))
                         .Set("sync", toJSON(v.Sync)));
  });
  add("/api/search", [this](const http::Request& req, const Context& ctx, const Args&) -> base::Result<APIResult> {
    // The page route turns this same result into a redirect; here the result itself is the answer,
    // and following it is left to the caller.
    auto r = search(env_, ctx, queryValue(req.query, "q"));
    if (!r) return base::Fail(r.error());
    return APIResult(toJSON(*r));
  });
}

}  // namespace quarlex::explorer
