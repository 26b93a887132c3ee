/*
 * Checks the address book and the exchange of addresses on running servers. The tests of the
 * book's rules reach private state through ServerTestAccess and use a fake clock, so age limits
 * are hit to the second without waiting. The exchange tests connect raw peers over loopback, send
 * messages by hand and collect the addresses that come back. BookNode applies the public-address
 * rules, while a plain TestNode also takes loopback addresses. Servers work on their own threads,
 * so these tests wait for a condition, a log line or a drained connection before they judge.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/format.h"
#include "internal/testproc/testproc.h"
#include "node/p2p/server.h"
#include "node/p2p/test_util.h"

namespace quarlex::p2p {
namespace {

// The fake clock starts here, so the expected times in the tests are fixed numbers.
constexpr int64_t kT0 = 1'700'000'000;

// A clock that moves only when a test changes t. It is atomic because server threads read it
// meanwhile. The returned function keeps a pointer to the clock, so the clock is declared before
// the server and outlives it.
struct FakeClock {
  std::atomic<int64_t> t{kT0};
  std::function<int64_t()> fn() {
    return [this] { return t.load(); };
  }
};

// With time left at 0 the book records the current time instead.
NetAddr Addr(std::string_view ip, uint16_t port, uint32_t time = 0) {
  NetAddr a;
  auto p = ParseIP(ip);
  if (!p) ADD_FAILURE() << ip;
  a.IP.assign(p->begin(), p->end());
  a.Port = port;
  a.Time = time;
  a.Services = 1;
  return a;
}

// Binary mode keeps the bytes as they are for an exact comparison; a file that cannot be opened
// reads as empty text.
std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The temporary stream closes at the end of the statement, so a server made next sees the whole
// text.
void WriteText(const std::string& path, const std::string& s) { std::ofstream(path, std::ios::binary) << s; }

// A server without a listener and with public-address rules, on a fake clock.
struct BookNode : TestNode {
  explicit BookNode(FakeClock& c, const std::string& dataDir = "")
      : TestNode(
            [&](Config& cfg) {
              cfg.Listen.clear();
              cfg.Now = c.fn();
              // Set explicitly, because the regtest node would otherwise accept the private ranges
              // that these tests expect to be refused.
              cfg.AllowPrivateAddrs = false;
              if (!dataDir.empty()) cfg.DataDir = dataDir;
            },
            false) {}
};

TEST(AddrBook, RefusalsAndTimeClamp) {
  FakeClock clk;
  BookNode n(clk);
  struct Case {
    const char* ip;
    uint16_t port;
    bool added;
  } cases[] = {
      {"8.8.8.8", 0, false},        {"0.0.0.0", 7740, false},     {"::", 7740, false},
      {"224.0.0.1", 7740, false},   {"ff02::1", 7740, false},     {"10.0.0.1", 7740, false},
      {"127.0.0.1", 7740, false},   {"192.168.1.1", 7740, false}, {"172.16.5.5", 7740, false},
      {"100.64.0.1", 7740, false},  {"169.254.1.1", 7740, false}, {"::1", 7740, false},
      {"fe80::1", 7740, false},     {"fc00::1", 7740, false},     {"::ffff:10.0.0.1", 7740, false},
      {"8.8.8.8", 7740, true},      {"2001:4860::8888", 7740, true},
      {"172.32.0.1", 7740, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServerTestAccess::addAddr(*n.srv, Addr(c.ip, c.port)), c.added) << c.ip;
  }
  // A repeated address is not new.
  EXPECT_FALSE(ServerTestAccess::addAddr(*n.srv, Addr("8.8.8.8", 7740)));
  EXPECT_EQ(n.srv->AddrCount(), 3u);
  // Time 0 and more than 600 s ahead become now; 300 s ahead is kept.
  ASSERT_TRUE(ServerTestAccess::addAddr(*n.srv, Addr("1.1.1.1", 1, 0)));
  // One second past the limit of 600, so the claimed time is replaced.
  ASSERT_TRUE(ServerTestAccess::addAddr(*n.srv, Addr("1.1.1.2", 1, kT0 + 601)));
  ASSERT_TRUE(ServerTestAccess::addAddr(*n.srv, Addr("1.1.1.3", 1, kT0 + 300)));
  auto book = ServerTestAccess::book(*n.srv);
  EXPECT_EQ(book["1.1.1.1:1"].LastSeen, kT0);
  EXPECT_EQ(book["1.1.1.2:1"].LastSeen, kT0);
  EXPECT_EQ(book["1.1.1.3:1"].LastSeen, kT0 + 300);
  EXPECT_EQ(book["[2001:4860::8888]:7740"].Services, 1u);
}

TEST(AddrBook, EvictionOfTheOldestNeverSuccessful) {
  FakeClock clk;
  BookNode n(clk);
  std::vector<addrInfo> entries;
  // Fills the book exactly to its limit. Times run in steps of ten seconds from kT0 - 100,000 to
  // kT0 - 80,010.
  for (int i = 0; i < 2000; ++i) {
    addrInfo e;
    e.Addr = base::Sprintf("1.2.%d.%d:7740", i / 256, i % 256);
    e.LastSeen = kT0 - 100'000 + i * 10;  // distinct: no ties
    e.Services = 1;
    entries.push_back(e);
  }
  entries[0].LastSuccess = kT0;  // the oldest of all has succeeded: not the victim
  ServerTestAccess::setBook(*n.srv, entries);
  // Not newer than the oldest never-successful entry (entries[1]): refused.
  EXPECT_FALSE(ServerTestAccess::addAddr(*n.srv, Addr("9.9.9.9", 1, uint32_t(entries[1].LastSeen))));
  EXPECT_TRUE(ServerTestAccess::addAddr(*n.srv, Addr("9.9.9.9", 1, uint32_t(entries[1].LastSeen + 1))));
  auto book = ServerTestAccess::book(*n.srv);
  EXPECT_EQ(book.size(), 2000u);
  EXPECT_EQ(book.count(entries[1].Addr), 0u);
  EXPECT_EQ(book.count(entries[0].Addr), 1u);
  EXPECT_EQ(book.count("9.9.9.9:1"), 1u);
  // A batch (one "addr" message) evicts in the same order.
  ServerTestAccess::setBook(*n.srv, entries);
  // Three addresses into a full book take the heap path, where the single inserts above scanned
  // the book.
  auto added = ServerTestAccess::addAddrs(
      *n.srv, {Addr("9.9.9.1", 1, uint32_t(entries[1].LastSeen + 1)),
               Addr("9.9.9.2", 1, uint32_t(entries[1].LastSeen + 1)),
               Addr("9.9.9.3", 1, uint32_t(entries[2].LastSeen))});
  // 9.9.9.1 evicts entries[1]; then 9.9.9.1 itself is the oldest that never
  // succeeded, so 9.9.9.2 (not newer) is refused and 9.9.9.3 replaces it.
  EXPECT_EQ(added.size(), 2u);
  book = ServerTestAccess::book(*n.srv);
  EXPECT_EQ(book.size(), 2000u);
  EXPECT_EQ(book.count(entries[1].Addr), 0u);
  EXPECT_EQ(book.count(entries[2].Addr), 1u);
  EXPECT_EQ(book.count(entries[0].Addr), 1u);
  EXPECT_EQ(book.count("9.9.9.1:1"), 0u);
  EXPECT_EQ(book.count("9.9.9.2:1"), 0u);
  EXPECT_EQ(book.count("9.9.9.3:1"), 1u);
}

TEST(AddrBook, LoadRules) {
  FakeClock clk;
  chain::testutil::TempDir d;
  std::string s = "{\"version\":1,\"addrs\":[";
  // 31 days old, just beyond the 30-day limit; the next entry, at 29 days, is kept.
  s += base::Sprintf("{\"addr\":\"8.8.8.8:7740\",\"services\":1,\"seen\":%d},", kT0 - 31 * 86400);
  s += base::Sprintf("{\"addr\":\"8.8.4.4:7740\",\"services\":1,\"seen\":%d,\"ok\":%d,\"tries\":2},",
                     kT0 - 29 * 86400, kT0 - 29 * 86400);
  // Port 0 and, on the next line, a host name: both are skipped one by one without making the file
  // corrupt.
  s += base::Sprintf("{\"addr\":\"8.8.4.4:0\",\"services\":1,\"seen\":%d},", kT0);
  s += base::Sprintf("{\"addr\":\"seed.example.org:7740\",\"services\":1,\"seen\":%d},", kT0);
  s += base::Sprintf("{\"addr\":\"9.9.9.9:7740\",\"services\":1,\"seen\":%d},", kT0 + 5000);
  // Same address as the line before but an earlier time: position in the file decides, not age.
  s += base::Sprintf("{\"addr\":\"9.9.9.9:7740\",\"services\":5,\"seen\":%d},", kT0);
  s += "null,";
  for (int i = 0; i < 2500; ++i) {
    s += base::Sprintf("{\"addr\":\"3.%d.%d.1:1\",\"services\":1,\"seen\":%d}%s", i / 256, i % 256,
                       kT0, i + 1 < 2500 ? "," : "");
  }
  s += "]}";
  WriteText(d / "peers.dat", s);
  {
    BookNode n(clk, d.Path());
    auto book = ServerTestAccess::book(*n.srv);
    EXPECT_EQ(book.size(), 2000u);
    EXPECT_EQ(book.count("8.8.8.8:7740"), 0u);
    EXPECT_EQ(book["8.8.4.4:7740"].Attempts, 2);
    EXPECT_EQ(book.count("seed.example.org:7740"), 0u);
    EXPECT_EQ(book["9.9.9.9:7740"].Services, 5u);  // the later duplicate replaces
    EXPECT_EQ(book.count("3.7.205.1:1"), 1u);       // entry 1997: the 2,000th kept
    EXPECT_EQ(book.count("3.7.206.1:1"), 0u);       // entry 1998: past the 2,000
  }
  // Valid JSON, but "addrs" is an object and not a list, which counts as corrupt.
  WriteText(d / "peers.dat", "{\"addrs\": {\"x\": 1}}");
  BookNode bad(clk, d.Path());
  EXPECT_TRUE(bad.log->Has("p2p: peers.dat is corrupt, starting with an empty address book"));
  EXPECT_EQ(bad.srv->AddrCount(), 0u);
}

TEST(AddrBook, SaveBytesAndRetry) {
  FakeClock clk;
  chain::testutil::TempDir d;
  BookNode n(clk, d.Path());
  ASSERT_TRUE(ServerTestAccess::addAddr(*n.srv, Addr("8.8.8.8", 7740, kT0 - 5)));
  ASSERT_TRUE(ServerTestAccess::addAddr(*n.srv, Addr("2001:db8::1", 7740, kT0 - 7)));
  std::vector<addrInfo> entries;
  for (const auto& [k, e] : ServerTestAccess::book(*n.srv)) entries.push_back(e);
  // This entry has a success and failed tries, so the optional keys get written. It is added last
  // but must come first in the sorted file.
  entries.push_back(addrInfo{"1.1.1.1:1", 1, kT0, kT0 - 1, 2});
  ServerTestAccess::setBook(*n.srv, entries);
  // A failing save keeps the book marked changed; the next one writes it.
  std::filesystem::create_directory(d / "peers.dat.tmp");
  ServerTestAccess::save(*n.srv);
  EXPECT_TRUE(n.log->Has("p2p: save peers.dat: "));
  EXPECT_TRUE(ServerTestAccess::dirty(*n.srv));
  std::filesystem::remove(d / "peers.dat.tmp");
  // The retry is left to the regular maintenance pass instead of a direct save.
  ServerTestAccess::maintenance(*n.srv);
  EXPECT_FALSE(ServerTestAccess::dirty(*n.srv));
  // The order is by text: "1" sorts before "8", and "8" before "[". Keys with a zero value are
  // missing from the last two entries.
  EXPECT_EQ(ReadText(d / "peers.dat"),
            base::Sprintf("{\n \"version\": 1,\n \"addrs\": [\n"
                          "  {\n   \"addr\": \"1.1.1.1:1\",\n   \"services\": 1,\n   \"seen\": %d,\n"
                          "   \"ok\": %d,\n   \"tries\": 2\n  },\n"
                          "  {\n   \"addr\": \"8.8.8.8:7740\",\n   \"services\": 1,\n   \"seen\": %d\n  },\n"
                          "  {\n   \"addr\": \"[2001:db8::1]:7740\",\n   \"services\": 1,\n   \"seen\": %d\n  }\n"
                          " ]\n}",
                          kT0, kT0 - 1, kT0 - 5, kT0 - 7));
  // An empty book is written too, with the list closed on the same line.
  ServerTestAccess::setBook(*n.srv, {});
  ServerTestAccess::save(*n.srv);
  EXPECT_EQ(ReadText(d / "peers.dat"), "{\n \"version\": 1,\n \"addrs\": []\n}");
}

// Joins the entries of all addr messages in order, skipping other commands and payloads that do
// not decode.
std::vector<NetAddr> AddrsIn(const std::vector<Message>& ms) {
  std::vector<NetAddr> out;
  for (const auto& m : ms) {
    if (m.Command != CmdAddr) continue;
    auto a = DecodeAddr(m.Payload);
    if (a) out.insert(out.end(), a->begin(), a->end());
  }
  return out;
}

TEST(AddrBook, ExchangeWithPeers) {
  TestNode n;  // regtest: loopback addresses are taken
  RawPeer src(n.Addr()), o1(n.Addr()), o2(n.Addr()), o3(n.Addr());
  src.Handshake(1);
  o1.Handshake(2);
  o2.Handshake(3);
  o3.Handshake(4);
  ASSERT_TRUE(Eventually([&] { return n.srv->Peers().size() == 4; }));
  // Throws away the handshake traffic, so the later drains show only what the test itself caused.
  for (auto* r : {&src, &o1, &o2, &o3}) (void)r->Drain(200ms);
  // Eleven new entries: stored, not relayed.
  std::vector<NetAddr> eleven;
  // One more than the ten a message may hold and still be relayed.
  for (int i = 0; i < 11; ++i) eleven.push_back(Addr(base::Sprintf("5.5.5.%d", i + 1), 7740));
  src.Send(CmdAddr, EncodeAddr(eleven));
  ASSERT_TRUE(Eventually([&] { return n.srv->AddrCount() == 11; }));
  EXPECT_TRUE(AddrsIn(o1.Drain(300ms)).empty());
  // Three entries, two new: the two go to the first two other ready peers.
  std::vector<NetAddr> three = {Addr("5.5.5.1", 7740), Addr("6.6.6.1", 7740), Addr("6.6.6.2", 7740)};
  src.Send(CmdAddr, EncodeAddr(three));
  auto r1 = AddrsIn(o1.Drain(300ms)), r2 = AddrsIn(o2.Drain(300ms)), r3 = AddrsIn(o3.Drain(300ms));
  // An assertion that stops the test, because the next line reads the first element.
  ASSERT_EQ(r1.size(), 2u);
  EXPECT_EQ(r1[0].String(), "6.6.6.1:7740");
  EXPECT_EQ(r2.size(), 2u);
  // The third peer is just as ready, but the relay stops after two.
  EXPECT_TRUE(r3.empty());
  EXPECT_TRUE(AddrsIn(src.Drain(200ms)).empty());
  // "getaddr" from an inbound peer is answered once.
  o3.Send(CmdGetAddr, {});
  auto ans = AddrsIn(o3.Drain(300ms));
  // Eleven and two entries come from the book. Listening addresses of connected peers may be
  // added, so this is a lower bound.
  EXPECT_GE(ans.size(), 13u);
  o3.Send(CmdGetAddr, {});
  EXPECT_TRUE(AddrsIn(o3.Drain(300ms)).empty());
}

TEST(AddrBook, ConnectSetExchangesNothingButAnswersInbound) {
  TestNode hub;
  TestNode n([&](Config& c) { c.Connect = {hub.Addr()}; });
  ASSERT_TRUE(ServerTestAccess::addAddr(*hub.srv, Addr("7.7.7.7", 7740)));
  // Stored directly in the book, past the message handler, which drops addresses when Connect is
  // set.
  ASSERT_TRUE(ServerTestAccess::addAddr(*n.srv, Addr("8.8.8.8", 7740)));
  ASSERT_TRUE(Eventually([&] { return n.srv->Peers().size() == 1 && hub.srv->Peers().size() == 1; }));
  RawPeer in(n.Addr());
  in.Handshake(9);
  auto first = in.Drain(300ms);
  EXPECT_TRUE(AddrsIn(first).empty());  // nothing offered at the handshake
  const NetAddr one = Addr("9.9.9.9", 1);
  in.Send(CmdAddr, EncodeAddr(std::span(&one, 1)));
  in.Send(CmdGetAddr, {});
  auto got = AddrsIn(in.Drain(300ms));
  // The inbound "getaddr" is still answered: the book and the listening peer.
  std::set<std::string> texts;
  // A set, since the order of the answer is not part of the rule.
  for (const auto& a : got) texts.insert(a.String());
  EXPECT_EQ(texts, (std::set<std::string>{"8.8.8.8:7740", hub.Addr()}));
  EXPECT_EQ(n.srv->AddrCount(), 1u);  // nothing stored, nothing asked for
}

TEST(AddrBook, SeedNodesAndSeedingOncePerMinute) {
  FakeClock clk;
  TestNode seedNode;
  ASSERT_TRUE(ServerTestAccess::addAddr(*seedNode.srv, Addr("4.4.4.4", 7740)));
  const int closed = testproc::FreePort();
  TestNode n(
      [&](Config& c) {
        c.Listen.clear();
        c.Now = clk.fn();
        c.SeedNodes = {seedNode.Addr()};
      },
      false);
  // The manager's first pass seeds at once: the seed node is asked, answers
  // with its addresses and is dropped.
  EXPECT_TRUE(n.WaitLog("seed node: addresses received"));
  EXPECT_TRUE(Eventually([&] { return n.srv->AddrCount() >= 1; }));
  // The seed connection must go away on its own once its addresses have arrived.
  EXPECT_TRUE(Eventually([&] { return n.srv->ConnectionCount() == 0; }));

  TestNode m(
      [&](Config& c) {
        c.Listen.clear();
        c.Now = clk.fn();
        // A port without a listener: the dial fails, and each attempt leaves one log line that can
        // be counted.
        c.SeedNodes = {"127.0.0.1:" + std::to_string(closed)};
        c.NoDNSSeed = true;
      },
      false);
  EXPECT_TRUE(m.WaitLog(base::Sprintf("p2p: seed node 127.0.0.1:%d: ", closed)));
  // Seeding again within a minute does nothing; after it, it dials again.
  ServerTestAccess::seed(*m.srv);
  auto count = [&] {
    int k = 0;
    // The comparison adds 1 for each matching line and 0 for the others.
    for (const auto& l : m.log->Lines()) k += l.find("p2p: seed node 127.0.0.1:") != std::string::npos;
    return k;
  };
  EXPECT_EQ(count(), 1);
  // 61 seconds is past the limit, so the next call dials and logs a second failure.
  clk.t += 61;
  ServerTestAccess::seed(*m.srv);
  EXPECT_EQ(count(), 2);
}

TEST(AddrBook, SilentSeedNodeDroppedAfter30s) {
  FakeClock clk;
  // A bare listener in place of a server, so the test decides what the seed node says. Port 0 lets
  // the system choose a free one.
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  TestNode n(
      [&](Config& c) {
        c.Listen.clear();
        c.Now = clk.fn();
        c.SeedNodes = {(*l)->Addr()};
      },
      false);
  auto conn = (*l)->Accept();
  ASSERT_TRUE(conn);
  RawPeer r{std::move(*conn)};
  // Completes the handshake but sends no addresses afterwards, which leaves the server waiting.
  r.Handshake(77);
  ASSERT_TRUE(Eventually([&] { return n.srv->Peers().size() == 1; }));
  auto got = r.Drain(300ms);
  bool askedAddrs = false, askedHeaders = false;
  for (const auto& m : got) {
    askedAddrs |= m.Command == CmdGetAddr;
    askedHeaders |= m.Command == CmdGetHeaders;
  }
  EXPECT_TRUE(askedAddrs);
  EXPECT_FALSE(askedHeaders);  // a seed node gets neither addresses nor header requests
  clk.t += 20;
  ServerTestAccess::maintenance(*n.srv);
  EXPECT_EQ(n.srv->ConnectionCount(), 1u);
  // 20 and 11 make 31 seconds of silence, just over the 30 allowed; the pass at 20 had to keep the
  // connection.
  clk.t += 11;
  ServerTestAccess::maintenance(*n.srv);
  EXPECT_TRUE(n.WaitLog("seed node done"));
  // The log line shows the decision; this shows that the socket was really closed.
  EXPECT_TRUE(r.Closed());
}

}  // namespace
}  // namespace quarlex::p2p
