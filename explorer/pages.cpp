// The explorer's pages. Runtime values reach the markup only through text,
// attr and href; class names come from algoClass, barw, "t" with the number
// of algorithms, or fixed words.

#include "explorer/pages.h"

#include <cmath>

#include "explorer/format.h"

namespace quarlex::explorer {

namespace {

// Takes an amount in base units, 100,000,000 to the QLX, and adds the ticker. A value already
// converted to QLX would come out far too small, so callers pass the raw integer.
Html qlxAmount(int64_t units) { return text(fn::qlx(units)) + " QLX"; }
Html num(int64_t v) { return text(fmtInt(v)); }
// Keeps the exact timestamp in data-ts next to the relative age. The visible text is fixed at the
// moment of rendering and grows stale, while the attribute still allows the age to be worked out
// again.
Html age(int64_t ts) { return "<span class=\"age\" data-ts=\""_h + attr(std::to_string(ts)) + "\">" + text(ago(ts)) + "</span>"; }
// Escapes a computed class name like other attribute values. It adds no separator, so the caller
// supplies the space between this class and the fixed word before it.
Html cls(const std::string& c) { return attr(c); }
// The full value travels in data-copy, so what gets copied does not depend on how the value is
// displayed beside the button.
Html copyButton(const std::string& value) {
  return "<button class=\"copy\" type=\"button\" data-copy=\"" + attr(value) + "\">copy</button>";
}
// Both arguments are Html and go in unchanged. Runtime parts must therefore be escaped before the
// call: href for the URL, text for the label, as the three helpers below do.
Html link(const Html& url, const Html& label) { return "<a href=\"" + url + "\">" + label + "</a>"; }
// The block page is addressed by hash or by height. Callers that link by height pass plain digits
// from std::to_string and keep num for the label, because display formatting does not belong in a
// path.
Html blockLink(const std::string& hashOrHeight, const Html& label) { return link("/block/"_h + href(hashOrHeight), label); }
Html txLink(const std::string& txid, const Html& label) { return link("/tx/"_h + href(txid), label); }
Html addrLink(const std::string& addr, const Html& label) { return link("/address/"_h + href(addr), label); }
// The trailing space in both prefixes separates the fixed words from the class that algoClass
// returns. The label shows the algorithm name itself, not the class.
Html algoBadge(const std::string& algo, bool big = false) {
  return "<span class=\""_h + (big ? Html("badge big ") : Html("badge ")) + cls(algoClass(algo)) + "\">" + text(algo) + "</span>";
}
// The extra argument is appended directly after the word chip, inside the quoted class attribute,
// so it must begin with a space: " gold" gives the two classes chip and gold, while "gold" would
// give the single class chipgold.
Html chip(const Html& inner, const Html& extra = Html()) {
  return "<span class=\"chip"_h + extra + "\">" + inner + "</span>";
}
Html jsonLink(const Html& url) { return "<a class=\"json\" href=\""_h + url + "\">JSON</a>"; }

}  // namespace

// Wraps an already rendered page body in the document shell. The content goes in unchanged and
// main is closed right after it, so it must be a fragment with its own tags balanced. The other
// render functions return such fragments and do not call this one themselves.
Html renderLayout(const pageData& p, const Html& content) {
  Html h;
  // Reserves room for the body plus 8192 bytes for the shell, so that the many appends below
  // rarely reallocate. The figure is an estimate, not a limit: a longer page simply grows the
  // buffer.
  h.reserve(8192 + content.str().size());
  h += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
       "<meta name=\"color-scheme\" content=\"dark\">\n<meta name=\"theme-color\" content=\"#0a1128\">\n<title>";
  h += text(p.Title) + " · Quarlex Explorer</title>\n"
       "<link rel=\"icon\" href=\"/static/favicon.svg\" type=\"image/svg+xml\">\n"
       "<link rel=\"stylesheet\" href=\"/static/app.css\">\n"
       "<script src=\"/static/app.js\" defer></script>\n</head>\n<body data-page=\"" + attr(p.Nav) + "\">\n";
  h += "<header class=\"top\"><div class=\"wrap topbar\">\n<a class=\"brand\" href=\"/\">"
       "<svg class=\"logo\" viewBox=\"0 0 64 64\" width=\"30\" height=\"30\" aria-hidden=\"true\">"
       "<polygon points=\"32,3 57,17.5 57,46.5 32,61 7,46.5 7,17.5\" fill=\"#14204a\" stroke=\"#e8b84a\" stroke-width=\"4\"/>"
       "<path d=\"M22 22 L42 22 L42 36 L36 42 L22 42 Z M36 42 L44 50\" fill=\"none\" stroke=\"#f6d488\" stroke-width=\"5\" stroke-linejoin=\"round\"/>"
       "</svg><span class=\"name\">Quarlex</span><span class=\"ticker\">QLX</span></a>\n";
  // The badge warns that the coins shown are not mainnet coins. An empty chain name gives no badge
  // either, since there would be nothing to write in it.
  if (!p.Chain.empty() && p.Chain != "mainnet") h += "<span class=\"netbadge\">" + text(p.Chain) + "</span>\n";
  // Builds one tab. The opening tag is left unclosed at first so that the highlight attributes can
  // still be added, and the return line closes it. If p.Nav equals none of the page names passed
  // below, no tab is highlighted.
  auto nav = [&](const char* page, const Html& url, const Html& label, const Html& extra) {
    Html a = "<a href=\""_h + url + "\"";
    if (p.Nav == page) a += " class=\"on\" aria-current=\"page\"";
    return a + ">" + label + extra + "</a>";
  };
  // Stays empty without deep alerts, so the Parent chains tab gets no trailing markup. The text
  // begins with a space to keep the count apart from the label.
  Html pill;
  if (p.DeepAlerts > 0) pill = " <span class=\"pill\" title=\"deep parent reorg alerts\">" + text(p.DeepAlerts) + "</span>";
  h += "<nav class=\"nav\">" + nav("home", "/", "Blocks", Html()) + nav("parents", "/parents", "Parent chains", pill) +
       nav("network", "/network", "Network", Html()) + nav("api", "/api-docs", "API", Html()) + "</nav>\n";
  h += "<form class=\"search\" method=\"get\" action=\"/search\" role=\"search\">"
       "<input type=\"search\" name=\"q\" placeholder=\"Height, block hash, txid or address\" maxlength=\"128\" "
       "autocomplete=\"off\" spellcheck=\"false\" aria-label=\"Search\"><button type=\"submit\">Search</button></form>\n"
       "</div></header>\n<main class=\"wrap\">\n";
  h += content;
  h += "</main>\n<footer class=\"foot\"><div class=\"wrap\">\n<span>Quarlex · merged-mined multi-algo proof of work</span>\n"
       "<span class=\"dots\"><span class=\"dot algo-sha256d\"></span>sha256d <span class=\"dot algo-scrypt\"></span>scrypt "
       "<span class=\"dot algo-kawpow\"></span>kawpow</span>\n<span>indexed height <span id=\"tip\" data-tip=\"" +
       attr(std::to_string(p.Tip)) + "\">" + text(p.Tip) + "</span>";
  // The outer span that holds "indexed height" is still open here, so this note lands inside it.
  // The next append closes that span and must stay after this line.
  if (!p.Synced) h += " · syncing…";
  h += "</span>\n</div></footer>\n</body>\n</html>\n";
  return h;
}

// Only 404 and 400 have headings of their own; another code, such as 500, shows its number over
// the general heading. The message is displayed to the visitor, so it should hold nothing
// internal. The result still needs renderLayout around it.
Html renderError(int code, const std::string& message) {
  Html head = code == 404 ? Html("Not found") : code == 400 ? Html("Invalid request") : Html("Something went wrong");
  return "<section class=\"card error\">\n<div class=\"muted\">Error " + text(code) + "</div>\n<h1>" + head +
         "</h1>\n<p class=\"msg\">" + text(message) + "</p>\n<p><a href=\"/\">Back to the latest blocks</a></p>\n</section>\n";
}

// Draws one transaction with inputs on the left and outputs on the right. Both renderBlock and
// renderTx use it, so a change here shows on both pages.
Html renderTxCard(const TxView& tx) {
  Html h = "<div class=\"txcard\">\n<div class=\"txhead\">"_h + txLink(tx.TxID, "<span class=\"mono\">"_h + text(tx.TxID) + "</span>");
  // A coinbase pays no fee, so it gets a label in place of the fee chip and tx.Fee is not read.
  if (tx.Coinbase) h += chip("coinbase", " gold");
  else h += chip("fee "_h + qlxAmount(tx.Fee));
  h += "</div>\n<div class=\"flow\">\n<ul class=\"ins\">\n";
  // Stands in for the missing source of a coinbase. The loop below does not test Coinbase, so
  // entries in tx.Ins would still be listed after this line.
  if (tx.Coinbase) h += "<li class=\"muted\">newly minted coins</li>\n";
  for (const IOView& in : tx.Ins) {
    h += "<li>";
    // An input without an address is identified by transaction and output number instead, as in a
    // shortened hash followed by ":1". The link carries the full TxID, since the shortened form is
    // for display.
    if (!in.Address.empty()) {
      h += addrLink(in.Address, "<span class=\"mono\">"_h + text(in.Address) + "</span>");
    } else {
      h += txLink(in.TxID, "<span class=\"mono\">"_h + text(shortHash(in.TxID)) + ":" + text(in.N) + "</span>");
    }
    // The value is printed only when it is known; otherwise the default in the field would read as
    // a real amount. Outputs carry no such flag and show their value each time.
    if (in.Known) h += " <span class=\"amt\">" + qlxAmount(in.Value) + "</span>";
    h += "</li>\n";
  }
  h += "</ul>\n<div class=\"arrow\" aria-hidden=\"true\">→</div>\n<ul class=\"outs\">\n";
  for (const IOView& o : tx.Outs) {
    h += "<li>";
    // An output without an address has nothing to link to, so its script type is shown, or
    // "non-standard" when the type is empty too.
    if (!o.Address.empty()) h += addrLink(o.Address, "<span class=\"mono\">"_h + text(o.Address) + "</span>");
    else h += "<span class=\"muted\">" + (o.Type.empty() ? Html("non-standard") : text(o.Type)) + "</span>";
    h += " <span class=\"amt\">" + qlxAmount(o.Value) + "</span></li>\n";
  }
  h += "</ul>\n</div>\n</div>\n";
  return h;
}

Html renderHome(const HomeView& v) {
  // Live is dereferenced without a test, so the caller must set it and keep the object alive until
  // the function returns.
  const Live& live = *v.Live;
  Html h;
  int deep = live.DeepAlerts();
  if (deep > 0)
    h += "<a class=\"banner alert\" href=\"/parents\"><strong>Parent-chain reorg detected.</strong> " + text(deep) +
         " deep alert(s): a parent chain rewrote at least 3 blocks that carried Quarlex blocks.</a>\n";
  // A failed node request does not stop the page: the sections below are still drawn from whatever
  // the view holds, and this banner tells the visitor that figures may be old.
  if (v.Errors) h += "<div class=\"banner warn\">The node did not answer every request; some figures may be stale.</div>\n";
  h += "<section class=\"stats\">\n<div class=\"stat\"><div class=\"label\">Block height</div><div class=\"value\" id=\"stat-height\">" +
       num(live.Blocks) + "</div><div class=\"sub\">";
  // While the index lags, both heights are shown, the index first and the node second, so that the
  // remaining distance is visible.
  if (v.Sync.Synced) h += "index in sync";
  else h += "indexing " + num(v.Sync.IndexHeight) + " / " + num(live.Blocks);
  h += "</div></div>\n<div class=\"stat\"><div class=\"label\">Multi-hardware finality</div><div class=\"value\">";
  // FinalHeight and FinalBehind have a meaning only when HasFinal is set. Both branches close the
  // value div and open the sub div, and the append after them closes that one, so an edit to one
  // branch must keep the same tag balance as the other.
  if (v.HasFinal)
    h += blockLink(std::to_string(v.FinalHeight), "#"_h + num(v.FinalHeight)) + "</div><div class=\"sub\">" + num(v.FinalBehind) + " blocks behind the tip";
  else
    h += "none yet</div><div class=\"sub\">needs " + num(live.FinalFams) + " hardware families";
  // SupplyPct is used as given, not worked out from Supply and MaxSupply. It feeds the printed
  // percentage through pct and the bar through barw, which turns it into a class name, so no
  // inline style is needed.
  h += "</div></div>\n<div class=\"stat\"><div class=\"label\">Circulating supply</div><div class=\"value\">" + qlxAmount(v.Supply) +
       "</div><div class=\"bar\"><span class=\"fill " + cls(fn::barw(v.SupplyPct)) + "\"></span></div><div class=\"sub\">" +
       text(fn::pct(v.SupplyPct)) + " % of " + qlxAmount(v.MaxSupply) + "</div></div>\n";
  h += "<div class=\"stat\"><div class=\"label\">Mempool · peers</div><div class=\"value\">" + num(live.MempoolSize) + " tx · " +
       num(live.Connections) + " peers</div><div class=\"sub\"><a href=\"/network\">network details</a></div></div>\n</section>\n";

  h += "<section>\n<h2>" + num(static_cast<int64_t>(v.Algos.size())) + " algorithms, one chain</h2>\n"
       "<p class=\"note\">Each algorithm has its own difficulty; rewards balance themselves by each algorithm's share of the last " +
       num(v.Window) + " blocks.</p>\n<div class=\"algos\">\n";
  for (const AlgoRow& r : v.Algos) {
    h += "<div class=\"algo card " + cls(algoClass(r.Name)) + "\">\n<div class=\"algohead\"><span class=\"dot " + cls(algoClass(r.Name)) +
         "\"></span><strong>" + text(r.Name) + "</strong> " + chip(text(r.Family)) + " <span class=\"muted\">" +
         (r.Direct ? Html("direct + merged") : Html("merged only")) + "</span></div>\n<dl>\n";
    h += "<dt>Difficulty</dt><dd>" + text(fn::diff(r.Difficulty)) + "</dd>\n<dt>Est. hashrate</dt><dd>" + text(fn::hashrate(r.Hashrate)) + "</dd>\n";
    // A multiplier above 1 is marked up and one below 1 down: 1.25 gives the classes mult and up.
    // Exactly 1 gets neither, since the reward then equals the base subsidy.
    h += "<dt>Next reward</dt><dd>" + qlxAmount(r.RewardSat) + " <span class=\"mult" +
         (r.Multiplier > 1.0 ? Html(" up") : r.Multiplier < 1.0 ? Html(" down") : Html()) + "\">" + text(fn::mult(r.Multiplier)) + "</span></dd>\n";
    h += "<dt>Last block</dt><dd>";
    // LastHeight and LastTime are read only when HasLast is set, so an algorithm without a block
    // shows a dash and not a link to block 0.
    if (r.HasLast) h += blockLink(std::to_string(r.LastHeight), "#"_h + num(r.LastHeight)) + " " + age(r.LastTime);
    else h += "—";
    // The fill shows the actual share and the target marker the even one. The marker's class is
    // held to t1 through t8, so a NumAlgos of 0 gives t1 and 12 gives t8, while the tooltip prints
    // TargetShare without that limit.
    h += "</dd>\n</dl>\n<div class=\"share\"><span>" + num(r.Blocks) + " of " + num(r.Window) + " blocks · " + text(fn::pct(r.SharePct)) +
         " %</span><div class=\"bar\"><span class=\"fill " + cls(fn::barw(r.SharePct)) + "\"></span><span class=\"target " +
         cls(std::string("t") + std::to_string(std::clamp(r.NumAlgos, 1, 8))) + "\" title=\"target share " + attr(fn::pct(r.TargetShare)) +
         " %\"></span></div></div>\n</div>\n";
  }
  h += "</div>\n</section>\n";

  // The limit of 6 in a row is fixed text, not a value from the view, so it has to be edited by
  // hand if the rule changes.
  h += "<section>\n<h2>Algorithm rotation</h2>\n<p class=\"note\">The newest blocks, newest first; an algorithm gets at most 6 blocks in a row.</p>\n<div class=\"ribbon\">";
  // The cells follow the order of v.Ribbon and nothing is sorted here, so the caller must deliver
  // the newest block first for the note above to hold.
  for (const BlockMeta& m : v.Ribbon) {
    // The tooltip is the cell's only text, since the link itself is empty. Height 1200, algorithm
    // scrypt and tag LTC give "#1200 scrypt LTC"; without a tag the second space is left out too.
    // It is built as a plain string and escaped once, as a whole, by attr.
    std::string title = "#";
    title += std::to_string(m.Height);
    title += ' ';
    title += m.Algo;
    if (!m.Tag.empty()) {
      title += ' ';
      title += m.Tag;
    }
    h += "<a class=\"cell " + cls(algoClass(m.Algo)) + "\" href=\"/block/" + href(std::to_string(m.Height)) + "\" title=\"" + attr(title) + "\"></a>";
  }
  h += "</div>\n</section>\n";

  h += "<section>\n<h2>Latest blocks " + jsonLink("/api/blocks") + "</h2>\n";
  if (v.Blocks.empty()) {
    h += "<p class=\"empty\">No block indexed yet.</p>\n";
  } else {
    h += "<table class=\"blocks\" id=\"latest\">\n<thead><tr><th>Height</th><th>Algo</th><th class=\"hide-sm\">Parent</th><th>Age</th>"
         "<th class=\"hide-xs\">Txs</th><th class=\"hide-sm\">Reward</th><th>Status</th></tr></thead>\n<tbody>\n";
    for (const BlockMeta& m : v.Blocks) {
      h += "<tr><td>" + blockLink(std::to_string(m.Height), num(m.Height)) + "</td><td>" + algoBadge(m.Algo) + "</td><td class=\"hide-sm\">";
      if (m.Aux) {
        // Uses find because the view is const and a lookup must not insert. A tag that is absent
        // and one stored as false both mean that there is no alert.
        auto it = v.AlertTags.find(m.Tag);
        bool alert = it != v.AlertTags.end() && it->second;
        h += chip(m.Tag.empty() ? Html("aux") : text(m.Tag), alert ? Html(" alert") : Html(" tag"));
      } else {
        h += "<span class=\"muted\">direct</span>";
      }
      // Finality is decided from the height alone, against the last final height that the node
      // data holds, so the row needs no flag of its own.
      h += "</td><td>" + age(m.Time) + "</td><td class=\"hide-xs\">" + num(m.NTx) + "</td><td class=\"hide-sm\">" + qlxAmount(m.Reward) + "</td><td>" +
           (fn::isfinal(m.Height, live.LastFinal) ? chip("final", " good") : chip("pending")) + "</td></tr>\n";
    }
    h += "</tbody>\n</table>\n";
  }
  h += "</section>\n";

  h += "<section class=\"explain\">\n<div class=\"card\"><h3>Merged mining (AuxPoW)</h3><p>Pools mining a parent chain commit the Quarlex "
       "block hash in their parent block's coinbase. Four parent formats are accepted: Bitcoin-style 80-byte headers (the Bitcoin and "
       "Litecoin families), KawPow headers (the Ravencoin family), Equihash headers (the Zcash family) and Monero blocks hashed with "
       "RandomX. The tag shows which parent chain carried a block.</p></div>\n";
  // The window length is a runtime value, but the bounds of half and twice are fixed text. As an
  // example of passing twice: shares of 80, 10 and 10 % with factors 0.5, 2 and 2 have a weighted
  // average of 0.8, and dividing by it turns 2 into 2.5.
  h += "<div class=\"card\"><h3>Auto-balancing rewards</h3><p>Over the last " + num(v.Window) +
       " blocks each algorithm's reward is scaled by how far its share of blocks lies from an even split: an "
       "under-represented algorithm earns more than the base subsidy and a dominant one less. The scale factors are "
       "bounded between half and twice before the rewards are renormalised so that the share-weighted average stays the "
       "base subsidy; when other algorithms sit at their bounds, an under-represented one can earn more than twice the "
       "base subsidy. Emission is preserved on average.</p></div>\n";
  // Depth, blocks per family and number of families come from the live data, so this explanation
  // follows the rule in force without an edit.
  h += "<div class=\"card\"><h3>Multi-hardware finality</h3><p>A block is final once it is at least " + num(live.FinalDepth) +
       " blocks deep and the blocks above it include " + num(live.FinalPerFam) + " blocks from each of " + num(live.FinalFams) +
       " hardware families. A final block is never reorganised.</p></div>\n</section>\n";
  return h;
}

// Renders one block, whether or not it is on the main chain. A negative Confirmations value is a
// marker for a block off that chain, not a count, which is why it gives a chip here and a dash in
// the table below.
Html renderBlock(const BlockView& v) {
  Html h = "<section class=\"head\">\n<h1>Block "_h + num(v.Height) + " " + algoBadge(v.Algo, true);
  if (v.Final) h += " <span class=\"chip good\" title=\"multi-hardware finality reached\">final</span>";
  if (v.Confirmations < 0) h += " <span class=\"chip alert\">orphaned / side chain</span>";
  h += "</h1>\n<div class=\"hash\"><span class=\"mono\" id=\"blockhash\">" + text(v.Hash) + "</span> " + copyButton(v.Hash) + "</div>\n";
  h += "<div class=\"neighbours\">";
  // Neighbours are linked by hash, because a height cannot tell two competing blocks apart. Only
  // the labels are derived from the height: block 500 shows 499 and 501. An empty hash, as at
  // either end of the chain, drops that link.
  if (!v.Prev.empty()) h += blockLink(v.Prev, "← "_h + num(fn::sub64(v.Height, 1)));
  if (!v.Next.empty()) h += " " + blockLink(v.Next, num(fn::add64(v.Height, 1)) + " →");
  h += "</div>\n</section>\n";
  if (v.ParentAlert)
    h += "<a class=\"banner alert\" href=\"/parents\">The parent block that carried this block was later replaced by a parent-chain reorganization.</a>\n";
  h += "<section class=\"card\">\n<h2>Overview</h2>\n<dl class=\"rows\">\n<dt>Time</dt><dd>" + age(v.Time) + " · " + text(utcTime(v.Time)) + "</dd>\n";
  h += "<dt>Confirmations</dt><dd>" + (v.Confirmations < 0 ? Html("—") : num(v.Confirmations)) + "</dd>\n";
  h += "<dt>Finality</dt><dd>" + (v.Final ? Html("final · cannot be reorganized") : Html("not final yet")) + "</dd>\n";
  h += "<dt>Algorithm</dt><dd>" + algoBadge(v.Algo) + " " + chip(text(v.Family)) + "</dd>\n";
  h += "<dt>Difficulty</dt><dd>" + text(fn::diff(v.Difficulty)) + " <span class=\"muted\">bits " + text(v.Bits) + "</span></dd>\n";
  h += "<dt>Transactions</dt><dd>" + num(v.NTx) + "</dd>\n<dt>Size</dt><dd>" + num(v.Size) + " bytes</dd>\n";
  h += "<dt>Miner</dt><dd>" + (v.Miner.empty() ? Html("—") : addrLink(v.Miner, "<span class=\"mono\">"_h + text(v.Miner) + "</span>")) + "</dd>\n</dl>\n</section>\n";
  // Each figure is printed from its own field; nothing here adds subsidy and fees or compares them
  // with the coinbase total. The 360 in the last row is fixed text.
  h += "<section class=\"card\">\n<h2>Reward</h2>\n<dl class=\"rows\">\n<dt>Coinbase total</dt><dd>" + qlxAmount(v.Reward) + "</dd>\n<dt>Subsidy</dt><dd>" +
       qlxAmount(v.Subsidy) + "</dd>\n<dt>Fees</dt><dd>" + qlxAmount(v.Fees) + "</dd>\n<dt>Base subsidy</dt><dd>" + qlxAmount(v.BaseSubsidy) +
       "</dd>\n<dt>Auto-balancing</dt><dd><span class=\"mult" + (v.Multiplier > 1.0 ? Html(" up") : v.Multiplier < 1.0 ? Html(" down") : Html()) +
       "\">" + text(fn::mult(v.Multiplier)) + "</span> <span class=\"muted\">subsidy ÷ base, from this algo's share of the previous 360 blocks</span></dd>\n</dl>\n</section>\n";
  h += "<section class=\"card\">\n<h2>Proof of work</h2>\n<dl class=\"rows\">\n";
  // Parent is a pointer and is dereferenced only after this test has found it set, so both
  // conditions must stay together.
  if (v.AuxPow && v.Parent) {
    const RPCAuxPowData& p = *v.Parent;
    h += "<dt>Mode</dt><dd>merged-mined (AuxPoW)</dd>\n<dt>Parent chain</dt><dd>" + (p.ParentChainTag.empty() ? Html("untagged") : chip(text(p.ParentChainTag), " tag"));
    // A parent height of zero or less is treated as not known and left out.
    if (p.ParentHeight > 0) h += " <span class=\"muted\">parent height " + num(p.ParentHeight) + "</span>";
    h += "</dd>\n<dt>Parent block</dt><dd class=\"mono\">" + text(p.ParentHash) + "</dd>\n<dt>Parent previous</dt><dd class=\"mono\">" + text(p.ParentPrevHash) +
         "</dd>\n<dt>Merkle branches</dt><dd>coinbase " + num(p.CBBranchLen) + " · chain " + num(p.ChainBranchLen) + " · index " + num(p.ChainIndex) + "</dd>\n";
  } else {
    h += "<dt>Mode</dt><dd>direct</dd>\n<dt>Nonce</dt><dd>" + num(v.Nonce) + "</dd>\n";
  }
  h += "</dl>\n</section>\n<details class=\"card\"><summary>Header details</summary>\n<dl class=\"rows\">\n<dt>Version</dt><dd>" + text(v.Version) +
       "</dd>\n<dt>Merkle root</dt><dd class=\"mono\">" + text(v.MerkleRoot) + "</dd>\n<dt>Chain weight</dt><dd class=\"mono\">" + text(v.ChainWork) +
       "</dd>\n<dt>Median time</dt><dd>" + text(utcTime(v.MedianTime)) + "</dd>\n</dl>\n</details>\n";
  // This count is the number of cards that follow, while the Transactions row above prints NTx.
  // The JSON link uses the hash, so it keeps naming this exact block.
  h += "<section>\n<h2>Transactions <span class=\"muted\">" + num(static_cast<int64_t>(v.Txs.size())) + "</span> " + jsonLink("/api/block/"_h + href(v.Hash)) + "</h2>\n";
  for (const TxView& t : v.Txs) h += renderTxCard(t);
  h += "</section>\n";
  return h;
}

// Renders a transaction in the mempool or in a block. The summary on top repeats some facts of the
// card below and adds status, block, time and size.
Html renderTx(const TxView& v) {
  Html h = "<section class=\"head\">\n<h1>Transaction "_h + chip(v.Coinbase ? Html("Coinbase") : Html("Transfer"));
  if (v.Mempool) h += " <span class=\"chip warn\">unconfirmed</span>";
  h += "</h1>\n<div class=\"hash\"><span class=\"mono\" id=\"txid\">" + text(v.TxID) + "</span> " + copyButton(v.TxID) + "</div>\n</section>\n";
  h += "<section class=\"card\">\n<dl class=\"rows\">\n<dt>Status</dt><dd>";
  // Confirmations is read only for a transaction outside the mempool, where the number has a
  // meaning.
  if (v.Mempool) h += "in mempool";
  else h += num(v.Confirmations) + " confirmation(s)";
  h += "</dd>\n";
  // An empty BlockHash means that there is no block to show. A negative BlockHeight means that the
  // height is not known, and the link then falls back to the hash; the test accepts 0 because that
  // is the height of the first block.
  if (!v.BlockHash.empty()) {
    h += "<dt>Block</dt><dd>";
    if (v.BlockHeight >= 0) h += blockLink(std::to_string(v.BlockHeight), "#"_h + num(v.BlockHeight));
    else h += blockLink(v.BlockHash, "<span class=\"mono\">"_h + text(v.BlockHash) + "</span>");
    h += "</dd>\n";
  }
  // Zero stands for a missing time, so the row is dropped and no age is counted from zero.
  if (v.Time != 0) h += "<dt>Time</dt><dd>" + age(v.Time) + " · " + text(utcTime(v.Time)) + "</dd>\n";
  h += "<dt>Total output</dt><dd>" + qlxAmount(v.Total) + "</dd>\n";
  if (!v.Coinbase) h += "<dt>Fee</dt><dd>" + qlxAmount(v.Fee) + "</dd>\n";
  h += "<dt>Size</dt><dd>" + num(v.Size) + " bytes</dd>\n</dl>\n</section>\n";
  h += renderTxCard(v);
  h += "<p>" + jsonLink("/api/tx/"_h + href(v.TxID)) + "</p>\n";
  return h;
}

// The address appears in several contexts and each needs its own escaping: text for the visible
// string, attr inside copyButton, and href in the QR, pager and JSON URLs.
Html renderAddress(const AddressView& v) {
  Html h = "<section class=\"head\">\n<h1>Address · "_h + text(v.Network) + "</h1>\n<div class=\"hash\"><span class=\"mono\" id=\"address\">" + text(v.Address) +
           "</span> " + copyButton(v.Address) + "</div>\n</section>\n";
  h += "<section class=\"addrtop\">\n<div class=\"card\">\n<dl class=\"rows\">\n<dt>Balance</dt><dd id=\"balance\">" + qlxAmount(v.Balance) +
       "</dd>\n<dt>Total received</dt><dd>" + qlxAmount(v.Received) + "</dd>\n<dt>Total sent</dt><dd>" + qlxAmount(v.Sent) +
       "</dd>\n<dt>Transactions</dt><dd>" + num(v.TxCount) + "</dd>\n<dt>Unspent outputs</dt><dd>" + num(v.UTXOs) +
       "</dd>\n</dl>\n<p class=\"note\">The balance includes immature coinbase outputs, spendable after 100 confirmations.</p>\n</div>\n";
  h += "<figure class=\"card qr\"><img src=\"/qr/" + href(v.Address) + "\" width=\"200\" height=\"200\" alt=\"QR code of this address\"><figcaption>scan to pay</figcaption></figure>\n</section>\n";
  h += "<section>\n<h2>History <span class=\"muted\">newest first</span></h2>\n";
  if (v.History.empty()) {
    h += "<p class=\"empty\">No transaction seen for this address.</p>\n";
  } else {
    h += "<table class=\"hist\">\n<thead><tr><th>Transaction</th><th>Block</th><th class=\"hide-xs\">Age</th><th>Amount</th></tr></thead>\n<tbody>\n";
    for (const HistView& e : v.History) {
      // Delta is the net change for this address. A plus sign is added for gains only; a loss must
      // get its minus from the amount itself. A Delta of zero counts as out.
      bool in = e.Delta > 0;
      h += "<tr><td>" + txLink(e.TxID, "<span class=\"mono\">"_h + text(shortHash(e.TxID)) + "</span>") + "</td><td>" +
           blockLink(std::to_string(e.Height), num(e.Height)) + "</td><td class=\"hide-xs\">" + age(e.Time) + "</td><td class=\"" +
           (in ? Html("in") : Html("out")) + "\">" + (in ? Html("+") : Html()) + qlxAmount(e.Delta) + "</td></tr>\n";
    }
    h += "</tbody>\n</table>\n";
  }
  // One page needs no pager. The numbers to link are chosen by fn::pages from the current page and
  // the total, and the closing "of" text states the total itself. The current page stays a link
  // but is marked for style and for screen readers.
  if (v.Pages > 1) {
    h += "<nav class=\"pager\">";
    for (int p : fn::pages(v.Page, v.Pages)) {
      h += "<a href=\"/address/" + href(v.Address) + "?page=" + text(p) + "\"";
      if (p == v.Page) h += " class=\"on\" aria-current=\"page\"";
      h += ">" + text(p) + "</a> ";
    }
    h += "<span class=\"muted\">of " + text(v.Pages) + "</span></nav>\n";
  }
  h += "<p>" + jsonLink("/api/address/"_h + href(v.Address)) + "</p>\n</section>\n";
  return h;
}

Html renderParents(const ParentsView& v) {
  // The suffix on the last piece applies to the whole text, because adjacent string literals are
  // joined into one before it takes effect. The depth of 3 is fixed wording; the rows below rely
  // on the Deep flags in the view.
  Html h = "<section class=\"head\">\n<div class=\"kicker\">Merged-mining registry</div>\n<h1>Parent chains</h1>\n<p class=\"note\">"
           "Every merge-mined block records the parent chain that carried it: its tag, the parent block and the parent height. Two different "
           "parent blocks at the same parent height mean that the parent chain was reorganised, and an alert is raised. Alerts of depth 3 or "
           "more are deep: a possible 51 % attack on that parent chain. The registry is an observation only and does not change this "
           "chain's consensus.</p>\n</section>\n"_h;
  // The alert card changes colour only if at least one alert is deep. With 4 alerts of which 0 are
  // deep, it shows 4 in the ordinary style.
  h += "<section class=\"stats\">\n<div class=\"stat\"><div class=\"label\">Parent chains seen</div><div class=\"value\">" + num(static_cast<int64_t>(v.Live->Registry.size())) +
       "</div></div>\n<div class=\"stat\"><div class=\"label\">Registry entries</div><div class=\"value\">" + num(v.Entries) +
       "</div></div>\n<div class=\"stat" + (v.Deep > 0 ? Html(" alert") : Html()) + "\"><div class=\"label\">Reorg alerts</div><div class=\"value\">" +
       num(static_cast<int64_t>(v.Alerts.size())) + "</div><div class=\"sub\">" + num(v.Deep) + " deep</div></div>\n</section>\n";
  h += "<section>\n<h2>Alerts " + jsonLink("/api/parents") + "</h2>\n";
  if (v.Alerts.empty()) {
    h += "<p class=\"empty\">No parent-chain reorganization observed.</p>\n";
  } else {
    h += "<table class=\"alerts\">\n<thead><tr><th>Parent</th><th>Parent height</th><th>Depth</th><th class=\"hide-sm\">Replaced block</th><th class=\"hide-sm\">New block</th></tr></thead>\n<tbody>\n";
    for (const ParentAlert& a : v.Alerts) {
      // Formats one side of an alert and serves both the replaced and the new block. The shortened
      // parent hash keeps the table narrow, with the full one in the tooltip, and the Quarlex
      // block is linked by hash so that the entry names one exact block.
      auto entry = [&](const RegistryEntry& e) {
        return "<span class=\"mono\" title=\""_h + attr(e.ParentHash) + "\">" + text(shortHash(e.ParentHash)) + "</span><br>" +
               blockLink(e.QlxHash, "Quarlex #"_h + num(e.QlxHeight));
      };
      // The Deep flag drives three marks that must agree: the row's class, the colour of the tag
      // and the extra chip after the depth.
      h += "<tr" + (a.Deep ? Html(" class=\"deep\"") : Html()) + "><td>" + chip(text(a.Tag), a.Deep ? Html(" alert") : Html(" tag")) + "</td><td>" +
           num(a.ParentHeight) + "</td><td>" + num(a.Depth) + (a.Deep ? " "_h + chip("deep", " alert") : Html()) + "</td><td class=\"hide-sm\">" +
           entry(a.Old) + "</td><td class=\"hide-sm\">" + entry(a.New) + "</td></tr>\n";
    }
    h += "</tbody>\n</table>\n";
  }
  h += "</section>\n<section>\n<h2>Registry</h2>\n";
  if (v.Tags.empty()) h += "<p class=\"empty\">No merged-mined block yet: the registry is empty.</p>\n";
  h += "<div class=\"tags\">\n";
  for (const TagView& t : v.Tags) {
    // The tag turns to the alert style only for deep alerts, while the count further on appears
    // for alerts of lesser depth as well.
    h += "<div class=\"card tagcard\">\n<div class=\"taghead\">" + chip(text(t.Tag), t.Deep ? Html(" alert") : Html(" tag"));
    if (!t.Algo.empty()) h += " " + algoBadge(t.Algo);
    // Count is a field of its own and not the length of t.Entries, so the number shown does not
    // depend on how many rows the table below receives.
    h += " <span class=\"muted\">" + num(t.Count) + " blocks</span>";
    if (t.Alerts > 0) h += " <span class=\"chip alert\">" + num(t.Alerts) + " alerts</span>";
    h += "</div>\n";
    if (t.Entries.empty()) {
      h += "<p class=\"empty\">no entries</p>\n";
    } else {
      h += "<table class=\"compact\">\n<thead><tr><th>Parent height</th><th>Parent block</th><th>Quarlex block</th></tr></thead>\n<tbody>\n";
      // Here a negative parent height means unknown and shows a question mark, while 0 is printed
      // as a height. The block page is stricter and leaves 0 out as well.
      for (const RegistryEntry& e : t.Entries)
        h += "<tr><td>" + (e.ParentHeight < 0 ? Html("?") : num(e.ParentHeight)) + "</td><td><span class=\"mono\" title=\"" + attr(e.ParentHash) + "\">" +
             text(shortHash(e.ParentHash)) + "</span></td><td>" + blockLink(e.QlxHash, "#"_h + num(e.QlxHeight)) + "</td></tr>\n";
      h += "</tbody>\n</table>\n";
    }
    h += "</div>\n";
  }
  h += "</div>\n</section>\n";
  return h;
}

Html renderNetwork(const NetworkView& v) {
  // As on the home page, Live must be set by the caller, since it is dereferenced without a test.
  const Live& live = *v.Live;
  Html h = "<section class=\"head\">\n<div class=\"kicker\">Node</div>\n<h1>Network</h1>\n</section>\n"_h;
  h += "<section class=\"stats\">\n<div class=\"stat\"><div class=\"label\">Peers</div><div class=\"value\" id=\"peers\">" + num(live.Connections) +
       "</div><div class=\"sub\">" + num(live.ConnIn) + " in · " + num(live.ConnOut) + " out</div></div>\n";
  h += "<div class=\"stat\"><div class=\"label\">Mempool</div><div class=\"value\" id=\"mempool\">" + num(live.MempoolSize) + " tx</div><div class=\"sub\">" +
       num(live.MempoolBytes) + " bytes</div></div>\n";
  h += "<div class=\"stat\"><div class=\"label\">Node</div><div class=\"value small\">" + (live.SubVersion.empty() ? Html("—") : text(live.SubVersion)) +
       "</div><div class=\"sub\">" + text(live.Chain) + (live.IBD ? Html(" · initial sync") : Html()) + "</div></div>\n";
  // The node's height is added only while the index is behind, because in sync the two figures
  // would say the same.
  h += "<div class=\"stat\"><div class=\"label\">Explorer index</div><div class=\"value\">" + num(v.Sync.IndexHeight) + "</div><div class=\"sub\">" +
       (v.Sync.Synced ? Html("in sync") : "node at "_h + num(v.Sync.NodeHeight)) + " · " + num(v.Sync.Reorgs) + " reorgs handled</div></div>\n</section>\n";
  h += "<section>\n<h2>Peers " + jsonLink("/api/network") + "</h2>\n";
  if (v.Peers.empty()) {
    h += "<p class=\"empty\">No peer connected.</p>\n";
  } else {
    h += "<table class=\"peers\">\n<thead><tr><th>Address</th><th>Direction</th><th class=\"hide-sm\">Agent</th><th class=\"hide-xs\">Height</th><th>Ping</th></tr></thead>\n<tbody>\n";
    for (const PeerView& p : v.Peers) {
      // PingTime is in seconds and is shown in whole milliseconds: 0.0423 becomes 42.3 and prints
      // as 42. A result that is infinite or not a number is shown as 0, so the column does not
      // print "inf" or "nan".
      double ms = fn::mul1000(p.PingTime);
      h += "<tr><td class=\"mono\">" + text(p.Addr) + "</td><td>" + (p.Inbound ? Html("in") : Html("out")) + "</td><td class=\"hide-sm\">" + text(p.SubVer) +
           "</td><td class=\"hide-xs\">" + num(p.Synced) + "</td><td>" + text(base::Sprintf("%.0f", std::isfinite(ms) ? ms : 0.0)) + " ms</td></tr>\n";
    }
    h += "</tbody>\n</table>\n";
  }
  // MPTotal counts the whole mempool, while the table prints each entry of v.Mempool. The caller
  // must therefore cut that list to the latest 100: a total of 250 adds the remark, a total of
  // exactly 100 does not.
  h += "</section>\n<section>\n<h2>Mempool <span class=\"muted\">" + num(v.MPTotal) + " transactions" +
       (v.MPTotal > 100 ? Html(", latest 100 shown") : Html()) + "</span></h2>\n";
  if (v.Mempool.empty()) {
    h += "<p class=\"empty\">Mempool is empty.</p>\n";
  } else {
    h += "<table class=\"mempool\">\n<thead><tr><th>Transaction</th><th class=\"hide-xs\">Size</th><th>Fee</th><th class=\"hide-sm\">Seen</th></tr></thead>\n<tbody>\n";
    // FeeQLX goes straight to text, with no conversion from base units and no ticker added, unlike
    // the amounts that pass through qlxAmount.
    for (const MempoolTx& t : v.Mempool)
      h += "<tr><td>" + txLink(t.TxID, "<span class=\"mono\">"_h + text(shortHash(t.TxID)) + "</span>") + "</td><td class=\"hide-xs\">" + num(t.Size) +
           " bytes</td><td>" + text(t.FeeQLX) + "</td><td class=\"hide-sm\">" + age(t.Time) + "</td></tr>\n";
    h += "</tbody>\n</table>\n";
  }
  h += "</section>\n<section>\n<h2>Top addresses <span class=\"muted\">by indexed balance</span></h2>\n";
  if (v.Rich.empty()) {
    h += "<p class=\"empty\">No balance indexed yet.</p>\n";
  } else {
    h += "<table class=\"rich\">\n<thead><tr><th>#</th><th>Address</th><th>Balance</th><th class=\"hide-xs\">Share</th></tr></thead>\n<tbody>\n";
    // Rank and Pct come with each row and are not derived from the position in the loop, so rows
    // must arrive already ranked and in order.
    for (const RichRow& r : v.Rich)
      h += "<tr><td>" + num(r.Rank) + "</td><td>" + addrLink(r.Address, "<span class=\"mono\">"_h + text(r.Address) + "</span>") + "</td><td>" +
           qlxAmount(r.Balance) + "</td><td class=\"hide-xs\">" + text(fn::pct(r.Pct)) + " %</td></tr>\n";
    h += "</tbody>\n</table>\n";
  }
  h += "</section>\n";
  return h;
}

// Lists the endpoints in the order given. Path and description are escaped as text, so a
// placeholder in angle brackets would appear literally and not be taken for a tag.
Html renderAPI(const std::vector<APIEndpoint>& rows) {
  Html h = "<section class=\"head\">\n<div class=\"kicker\">For pools, wallets and listings</div>\n<h1>JSON API</h1>\n<p class=\"note\">"
           "The API is read-only, CORS-enabled and rate-limited per IP. Amounts are given both as exact decimal strings in QLX with 8 decimals "
           "and as integers of the base unit in the fields ending in \"sat\"; 1 QLX is 100,000,000 of them.</p>\n</section>\n"
           "<table class=\"api\">\n<thead><tr><th>Endpoint</th><th>Description</th></tr></thead>\n<tbody>\n"_h;
  for (const APIEndpoint& e : rows)
    h += "<tr><td class=\"mono nowrap\">" + text(e.Path) + "</td><td>" + text(e.Desc) + "</td></tr>\n";
  h += "</tbody>\n</table>\n";
  return h;
}

}  // namespace quarlex::explorer
