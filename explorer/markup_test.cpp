// Pages rendered from hostile node data keep the markup of a benign render:
// parsed by parse5 (through node), both have the same elements and
// attributes, and the hostile strings come back as text.

#include <gtest/gtest.h>

#include <fstream>

#include "explorer/pages.h"
#include "internal/testproc/testproc.h"

namespace quarlex::explorer {
namespace {


// The strings that vary between the two renders. Everything else in renderAll is constant, so a
// difference in markup can come only from these.
struct Strings {
  std::string tag, agent, message;
};

// Builds one view per page around the same snapshot and returns the finished pages by name. Both
// runs yield the same names, which the test relies on to pair them.
std::map<std::string, Html> renderAll(const Strings& s) {
  auto live = std::make_shared<Live>();
  live->Chain = "regtest";
  live->Registry[s.tag] = 3;
  ParentAlert al;
  al.Tag = s.tag;
  al.Depth = 4;
  al.Deep = true;
  // Hashes are 64 repeated digits, a different digit for each role, so they have full length and
  // can be told apart in the output.
  al.Old.ParentHash = std::string(64, '1');
  al.Old.QlxHash = std::string(64, '2');
  al.New = al.Old;
  live->Alerts.push_back(al);
  live->SubVersion = s.agent;
  live->Errors.push_back("getmininginfo: " + s.message);

  BlockMeta m;
  m.Height = 3;
  m.Hash = std::string(64, '3');
  m.Algo = "randomx";
  m.Aux = true;
  m.Tag = s.tag;
  m.Time = 1'700'000'000;
  HomeView home;
  home.Live = live;
  home.Blocks = {m};
  home.Ribbon = {m};
  // Must follow the push into Alerts above; it yields the tag mapped to true, since the single
  // alert is deep.
  home.AlertTags = live->AlertTags();
  home.Errors = true;
  AlgoRow r;
  r.Name = "randomx";
  r.Family = "CPU";
  r.NumAlgos = 1;
  home.Algos = {r};

  BlockView b;
  b.Height = 3;
  b.Hash = m.Hash;
  b.Algo = "randomx";
  b.AuxPow = true;
  // Positional initialization: the tag must stay first, in step with the field order of
  // RPCAuxPowData.
  b.Parent = RPCAuxPowData{s.tag, std::string(64, '4'), std::string(64, '5'), 9, 0, 1, 2};
  b.ParentAlert = true;
  TxView tx;
  tx.TxID = std::string(64, '6');
  tx.Coinbase = true;
  tx.Outs.push_back(IOView{"Qminer", 5, "0.00000005", "", 0, "pubkeyhash", true});
  b.Txs = {tx};

  ParentsView p;
  p.Live = live;
  p.Alerts = live->Alerts;
  p.Deep = 1;
  TagView t;
  t.Tag = s.tag;
  t.Count = 3;
  t.Alerts = 1;
  t.Deep = true;
  t.Algo = "randomx";
  t.Entries.push_back(RegistryEntry{s.tag, std::string(64, '7'), "", 9, 3, m.Hash});
  p.Tags = {t};

  NetworkView n;
  n.Live = live;
  // Puts the agent string in a peer row as well, besides the snapshot's SubVersion.
  n.Peers.push_back(PeerView{1, "1.2.3.4:27740", true, s.agent, 3, 0.01, 1'700'000'000});

  pageData pd;
  pd.Chain = "regtest";
  pd.Tip = 3;
  pd.DeepAlerts = 1;
  // Copies pd for each page, so the nav and title of one page do not leak into the next.
  auto frame = [&](const char* nav, const std::string& title, const Html& content) {
    pageData q = pd;
    q.Nav = nav;
    q.Title = title;
    return renderLayout(q, content);
  };
  // The tx and api pages get none of the varying strings, so their input is the same in both runs;
  // the message reaches the error page directly.
  return {
      {"home", frame("home", "Quarlex Explorer", renderHome(home))},
      {"block", frame("block", "Block 3", renderBlock(b))},
      {"tx", frame("tx", "Transaction x", renderTx(tx))},
      {"parents", frame("parents", "Parent chains", renderParents(p))},
      {"network", frame("network", "Network", renderNetwork(n))},
      {"api", frame("api", "API", renderAPI(apiEndpoints()))},
      {"error", frame("error", "Error", renderError(502, "node unavailable: " + s.message))},
  };
}

TEST(Markup, HostileStringsStayText) {
  // Skips instead of failing where the parser module is not installed.
  if (!testproc::HaveNodeModule(SOURCE_DIR, "parse5")) GTEST_SKIP() << "parse5 is not installed (scripts/install-deps)";
  testproc::TempDir dir;
  // The NUL is appended as a char because inside the literal it would end the string early. Quotes
  // of both kinds and a closing bracket try to break out of an attribute and its element.
  std::string hostileTag = std::string("\"><script>alert(1)</script>'") + '\0' + "\xff";
  Strings benign{"btc", "/Quarlex:1.0/", "oops"};
  Strings hostile{hostileTag, "<img src=x onerror=y>", "</title><b>"};
  auto a = renderAll(benign);
  auto b = renderAll(hostile);
  std::vector<std::string> names;
  // Writes two files per page, such as home.benign.html and home.hostile.html; b has the same keys
  // as a, so the lookup adds nothing.
  for (auto& [name, html] : a) {
    std::ofstream(dir / (name + ".benign.html")) << html.str();
    std::ofstream(dir / (name + ".hostile.html")) << b[name].str();
    names.push_back(name);
  }
  // The tag as a reader sees it: NUL and the stray byte as U+FFFD.
  std::string shownTag = "\"><script>alert(1)</script>'\xEF\xBF\xBD\xEF\xBF\xBD";
  std::ofstream(dir / "expect.json")
      << "{\"home\":[" << "\"\\\"><script>alert(1)</script>'\\ufffd\\ufffd\"],"
      << "\"block\":[\"\\\"><script>alert(1)</script>'\\ufffd\\ufffd\"],"
      << "\"parents\":[\"\\\"><script>alert(1)</script>'\\ufffd\\ufffd\"],"
      << "\"network\":[\"<img src=x onerror=y>\"],"
      << "\"error\":[\"node unavailable: </title><b>\"]}";
  (void)shownTag;
  // The directory comes first, then the page names from which the file names were built.
  std::vector<std::string> args = {dir.Path()};
  args.insert(args.end(), names.begin(), names.end());
  int rc = testproc::RunNodeScript(SOURCE_DIR, "explorer/web_tests/structure.js", args, dir / "out.txt");
  // The script's output goes to out.txt and is printed only when the exit code is not 0.
  EXPECT_EQ(rc, 0) << testproc::ReadAll(dir / "out.txt");
}

}  // namespace
}  // namespace quarlex::explorer
