/*
 * Builds view structs by hand, renders them with the page functions and looks for fragments of
 * markup in the result, so no server, node or index is needed. The values sit where a page changes
 * its output: an empty index, a negative confirmation count, one row over a limit. The checks
 * match exact text, so a change of wording, attribute order or spacing in a page can break them.
 * The last test covers the escaping helpers on their own.
 */
#include "explorer/pages.h"

#include <gtest/gtest.h>

#include "explorer/format.h"

namespace quarlex::explorer {
namespace {

bool has(const Html& h, std::string_view s) { return h.str().find(s) != std::string::npos; }

TEST(Pages, Frame) {
  pageData p;
  p.Title = "Block 5";
  p.Chain = "mainnet";
  p.Nav = "parents";
  // A tip of -1 must show up as it is, together with the syncing note, since Synced is not set
  // yet.
  p.Tip = -1;
  Html main = renderLayout(p, "<p>x</p>");
  EXPECT_FALSE(has(main, "netbadge"));
  EXPECT_TRUE(has(main, "<title>Block 5 · Quarlex Explorer</title>"));
  EXPECT_TRUE(has(main, "id=\"tip\" data-tip=\"-1\">-1</span> · syncing…"));
  EXPECT_TRUE(has(main, "<a href=\"/parents\" class=\"on\" aria-current=\"page\">Parent chains</a>"));
  EXPECT_TRUE(has(main, "<body data-page=\"parents\">"));
  EXPECT_FALSE(has(main, "class=\"pill\""));
  p.Chain = "testnet";
  p.DeepAlerts = 5;
  p.Synced = true;
  Html test = renderLayout(p, "");
  EXPECT_TRUE(has(test, "<span class=\"netbadge\">testnet</span>"));
  EXPECT_TRUE(has(test, "<span class=\"pill\" title=\"deep parent reorg alerts\">5</span>"));
  EXPECT_FALSE(has(test, "syncing"));
  for (const char* bad : {" style=", "<script>", "onclick"}) EXPECT_FALSE(has(test, bad)) << bad;
}

TEST(Pages, HomeBannersAndEmptyIndex) {
  auto live = std::make_shared<Live>();
  live->Alerts.resize(5);
  for (auto& a : live->Alerts) a.Deep = true;
  HomeView v;
  v.Live = live;
  v.Errors = true;
  Html h = renderHome(v);
  EXPECT_TRUE(has(h, "Parent-chain reorg detected."));
  EXPECT_TRUE(has(h, "The node did not answer every request; some figures may be stale."));
  EXPECT_TRUE(has(h, "No block indexed yet."));
  EXPECT_TRUE(has(h, "none yet"));
}

TEST(Pages, BlockOffTheMainChain) {
  BlockView b;
  b.Height = 7;
  b.Hash = std::string(64, 'a');
  // With -1 the page prints a dash instead of the number and calls the block orphaned.
  b.Confirmations = -1;
  b.Algo = "x11";
  Html h = renderBlock(b);
  EXPECT_TRUE(has(h, "orphaned / side chain"));
  EXPECT_TRUE(has(h, "<dt>Confirmations</dt><dd>—</dd>"));
  EXPECT_TRUE(has(h, "id=\"blockhash\""));
  EXPECT_TRUE(has(h, "class=\"badge big algo-x11\""));
  EXPECT_TRUE(has(h, "<dt>Mode</dt><dd>direct</dd>"));
}

TEST(Pages, TransactionCases) {
  TxView t;
  t.TxID = std::string(64, 'b');
  t.Mempool = true;
  t.Ins.push_back(IOView{"", 0, "0.00000000", std::string(64, 'c'), 3, "", false});
  t.Outs.push_back(IOView{"", 5, "0.00000005", "", 0, "", true});
  t.Outs.push_back(IOView{"", 0, "0.00000000", "", 1, "nulldata", true});
  Html h = renderTx(t);
  EXPECT_TRUE(has(h, "unconfirmed"));
  EXPECT_TRUE(has(h, "in mempool"));
  EXPECT_FALSE(has(h, "<dt>Block</dt>"));
  EXPECT_FALSE(has(h, "<dt>Time</dt>"));
  // The outpoint link without an amount, then "non-standard" and a script type.
  EXPECT_TRUE(has(h, "<li><a href=\"/tx/" + std::string(64, 'c') + "\"><span class=\"mono\">cccccccccc…cccccccc:3</span></a></li>"));
  EXPECT_TRUE(has(h, "non-standard"));
  EXPECT_TRUE(has(h, "nulldata"));
}

TEST(Pages, AddressPagerAndAges) {
  // Ages are measured against this fixed time: 1,700,000,100 - 1,700,000,041 gives the 59s ago
  // expected below.
  SetAgoClock([] { return int64_t{1'700'000'100}; });
  AddressView a;
  a.Address = "Qaddr";
  a.Network = "testnet/regtest";
  a.TxCount = 120;
  a.Pages = 3;
  a.Page = 1;
  a.History.push_back(HistView{std::string(64, 'd'), 4, 1'700'000'041, 500, "0.00000500"});
  Html h = renderAddress(a);
  EXPECT_TRUE(has(h, "?page=1\" class=\"on\" aria-current=\"page\">1</a>"));
  EXPECT_TRUE(has(h, "?page=3\">3</a>"));
  EXPECT_FALSE(has(h, "?page=4"));
  EXPECT_TRUE(has(h, "<span class=\"muted\">of 3</span>"));
  EXPECT_TRUE(has(h, "data-ts=\"1700000041\">59s ago</span>"));
  EXPECT_TRUE(has(h, "<img src=\"/qr/Qaddr\" width=\"200\" height=\"200\" alt=\"QR code of this address\">"));
  EXPECT_TRUE(has(h, "class=\"in\">+0.000005 QLX"));
  // EXPECT macros carry on after a failure, so this line still runs and the fixed time does not
  // leak into later tests.
  SetAgoClock({});
}

TEST(Pages, NetworkMempoolAndPing) {
  NetworkView v;
  auto live = std::make_shared<Live>();
  v.Live = live;
  // The ping is in seconds: 0.0123 s is 12.3 ms, shown as 12 ms. The subversion holds markup
  // because a peer chooses that text itself, so it must come out escaped.
  v.Peers.push_back(PeerView{1, "1.2.3.4:5", false, "<img src=x onerror=y>", 9, 0.0123, 0});
  v.MPTotal = 100;
  Html at100 = renderNetwork(v);
  EXPECT_FALSE(has(at100, "latest 100 shown"));
  EXPECT_TRUE(has(at100, "<td>12 ms</td>"));
  EXPECT_TRUE(has(at100, "&lt;img src=x onerror=y&gt;"));
  EXPECT_FALSE(has(at100, "<img src=x"));
  // The note on the cut list starts at 101: with exactly 100 transactions nothing is left out.
  v.MPTotal = 101;
  EXPECT_TRUE(has(renderNetwork(v), "101 transactions, latest 100 shown"));
  v.Peers.clear();
  EXPECT_TRUE(has(renderNetwork(v), "No peer connected."));
}

TEST(Pages, APIAndErrorPages) {
  Html api = renderAPI(apiEndpoints());
  EXPECT_TRUE(has(api, "/api/block/&lt;height|hash&gt;"));
  EXPECT_TRUE(has(api, "/api/blocks?limit=20&amp;from=&lt;height&gt;"));
  struct Case {
    int code;
    const char* head;
  };
  for (Case c : {Case{404, "Not found"}, Case{400, "Invalid request"}, Case{502, "Something went wrong"}}) {
    Html e = renderError(c.code, "</title><b>");
    EXPECT_TRUE(has(e, c.head)) << c.code;
    EXPECT_TRUE(has(e, "&lt;/title&gt;&lt;b&gt;"));
    EXPECT_TRUE(has(e, "Back to the latest blocks"));
  }
}

TEST(Html, EscapingByContext) {
  EXPECT_EQ(text("<a href='x'>&\"").str(), "&lt;a href=&#39;x&#39;&gt;&amp;&#34;");
  // The explicit length 5 keeps the bytes after the embedded NUL. NUL, 0x01 and the invalid UTF-8
  // byte 0xff each become U+FFFD. The expected literal is split before b, which would otherwise be
  // read as one more digit of the hex escape.
  EXPECT_EQ(attr(std::string("a\0b\x01\xff", 5)).str(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
  // href escapes a single path segment, so the slash is encoded too; a whole path passed through
  // it would lose its separators.
  EXPECT_EQ(href("a b/c?d#\"<").str(), "a%20b%2Fc%3Fd%23%22%3C");
  EXPECT_EQ(href("Qx9-._~").str(), "Qx9-._~");
}

}  // namespace
}  // namespace quarlex::explorer
