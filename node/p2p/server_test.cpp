#include "node/p2p/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include "internal/base/format.h"
#include "node/p2p/test_util.h"

namespace quarlex::p2p {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& s) {
  std::ofstream f(path, std::ios::binary);
  f << s;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Server, Defaults) {
  TestNode n([](Config& c) { c.Listen.clear(); }, false);
  EXPECT_EQ(n.srv->Cfg().MaxPeers, 32);
  EXPECT_EQ(n.srv->Cfg().DialInterval, 1h);
  EXPECT_EQ(n.srv->Cfg().UserAgent, "/quarlexd:1.0.0-testnet4/");
  EXPECT_EQ(n.srv->listenPort(), 0);
  TestNode d([](Config& c) { c.DialInterval = 0s; });
  EXPECT_EQ(d.srv->Cfg().DialInterval, 5s);
  EXPECT_TRUE(d.log->Has("p2p: listening on 127.0.0.1:" + std::to_string(d.srv->listenPort())));
}

TEST(Server, HandshakeBothWaysAndPeerInfo) {
  TestNode a, b;
  ASSERT_TRUE(b.srv->Connect(a.Addr()));
  ASSERT_TRUE(Eventually([&] { return a.srv->Peers().size() == 1 && b.srv->Peers().size() == 1; }));
  auto pa = a.OnlyPeer()->Info();
  auto pb = b.OnlyPeer()->Info();
  EXPECT_TRUE(pa.Inbound);
  EXPECT_FALSE(pb.Inbound);
  EXPECT_EQ(pb.Addr, a.Addr());
  EXPECT_EQ(pa.SubVer, "/quarlexd:1.0.0-testnet4/");
  EXPECT_EQ(pa.Version, 1);
  EXPECT_EQ(pa.SyncedHeight, 0);
  EXPECT_TRUE(a.log->Has("p2p: peer 1 connected (127.0.0.1:"));
  EXPECT_TRUE(a.log->Has(", inbound=true, height 0)"));
  EXPECT_TRUE(b.log->Has(", inbound=false, height 0)"));
}

TEST(Server, VerackBeforeVersionAndByteCounts) {
  TestNode n;
  RawPeer r(n.Addr());
  VersionMsg v = r.Version();
  r.Send(CmdVerack, {});
  r.Send(CmdVersion, v.Encode());
  ASSERT_TRUE(r.ReadUntil(CmdVerack));
  ASSERT_TRUE(Eventually([&] { return n.OnlyPeer() != nullptr; }));
  const uint64_t sent = 24 + (24 + v.Encode().size());
  ASSERT_TRUE(Eventually([&] { return n.OnlyPeer()->Info().BytesRecv == sent; }));
  // The node sent version and verack at least, each counted with 24 bytes.
  EXPECT_GE(n.OnlyPeer()->Info().BytesSent, 24 + 24 + 30u);
  // A ping is answered with the same bytes; a pong that is not ours changes nothing.
  r.Send(CmdPing, encodeU64(77));
  auto pong = r.ReadUntil(CmdPong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(*decodeU64(pong->Payload), 77u);
  r.Send(CmdPong, encodeU64(5));
  EXPECT_EQ(n.OnlyPeer()->Info().PingTime, 0);
}

struct Offence {
  const char* name;
  std::function<void(RawPeer&)> act;
  const char* logged;
  bool handshake;
};

TEST(Server, OffenceTable) {
  auto frame = [](std::string_view cmd, const base::Bytes& p) {
    return *BuildFrame(Regtest().Magic, cmd, p);
  };
  std::vector<Offence> cases = {
      {"bad checksum",
       [&](RawPeer& r) {
         auto f = frame(CmdPing, encodeU64(1));
         f[20] ^= 0xFF;
         r.SendRaw(f);
       },
       "misbehaving +10 (10): bad checksum", true},
      {"bad magic",
       [&](RawPeer& r) {
         auto f = frame(CmdPing, encodeU64(1));
         f[0] = 0;
         r.SendRaw(f);
       },
       "misbehaving +50 (50): p2p: bad magic", true},
      {"oversize",
       [&](RawPeer& r) {
         auto f = frame(CmdPing, {});
         base::StoreLE32(f.data() + 16, MaxPayload + 1);
         r.SendRaw(f);
       },
       "misbehaving +50 (50): p2p: payload too large", true},
      {"malformed ping", [&](RawPeer& r) { r.Send(CmdPing, base::Bytes(7)); },
       "misbehaving +20 (20): malformed ping: bad u64 payload", true},
      {"duplicate version", [&](RawPeer& r) { r.Send(CmdVersion, r.Version().Encode()); },
       "misbehaving +1 (1): duplicate version", true},
      {"before handshake", [&](RawPeer& r) { r.Send(CmdInv, EncodeInv({})); },
       "misbehaving +10 (10): message before handshake: \"inv\"", false},
      {"escaped command", [&](RawPeer& r) { r.SendRaw(frame("a\x01\"b", {})); },
       "message before handshake: \"a\\x01\\\"b\"", false},
  };
  TestNode n;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    n.log->Clear();
    RawPeer r(n.Addr());
    if (c.handshake) r.Handshake();
    c.act(r);
    EXPECT_TRUE(n.WaitLog(c.logged)) << c.logged;
  }
}

TEST(Server, TenMessagesBeforeHandshakeBan) {
  {
    TestNode n([](Config& c) { c.BanLoopback = true; });
    RawPeer r(n.Addr());
    for (int i = 0; i < 10; ++i) r.Send(CmdInv, EncodeInv({}));
    EXPECT_TRUE(r.Closed());
    EXPECT_TRUE(n.WaitLog("misbehaving +10 (100)"));
    EXPECT_TRUE(n.WaitLog("(127.0.0.1:") );
    EXPECT_TRUE(n.srv->IsBanned("127.0.0.1"));
    ASSERT_EQ(n.srv->Bans().size(), 1u);
    EXPECT_NE(ReadText(n.dir / "banlist.json").find("\"127.0.0.1\": "), std::string::npos);
    // A banned host is closed at once on accept.
    RawPeer again(n.Addr());
    EXPECT_TRUE(again.Closed());
  }
  {
    TestNode n;
    RawPeer r(n.Addr());
    for (int i = 0; i < 10; ++i) r.Send(CmdInv, EncodeInv({}));
    EXPECT_TRUE(r.Closed());
    EXPECT_TRUE(n.WaitLog(
        "misbehaving (not banned: loopback): message before handshake: \"inv\""));
    EXPECT_TRUE(n.srv->Bans().empty());
    RawPeer again(n.Addr());
    again.Handshake();
    ASSERT_TRUE(Eventually([&] { return n.OnlyPeer() != nullptr; }));
    EXPECT_EQ(n.OnlyPeer()->Info().BanScore, 0);
  }
}

TEST(Server, SelfConnectionAvoided) {
  TestNode n;
  const std::string self = n.Addr();
  ASSERT_TRUE(n.srv->Connect(self));
  EXPECT_TRUE(n.WaitLog("connected to self"));
  auto nd = ServerTestAccess::noDial(*n.srv);
  ASSERT_EQ(nd.count(self), 1u);
  EXPECT_GE(nd[self], Now() + 364 * 86400);
}

TEST(Server, OppositeDuplicatesKeepSmallerNonceDial) {
  TestNode a, b;
  ASSERT_TRUE(a.srv->Connect(b.Addr()));
  ASSERT_TRUE(Eventually([&] { return a.srv->Peers().size() == 1 && b.srv->Peers().size() == 1; }));
  ASSERT_TRUE(b.srv->Connect(a.Addr()));
  ASSERT_TRUE(Eventually([&] {
    return a.srv->ConnectionCount() == 1 && b.srv->ConnectionCount() == 1 &&
           a.srv->Peers().size() == 1 && b.srv->Peers().size() == 1;
  }));
  // Both keep the connection dialled by the node with the smaller nonce.
  const bool aDialled = a.srv->Nonce() < b.srv->Nonce();
  EXPECT_EQ(a.OnlyPeer()->Inbound(), !aDialled);
  EXPECT_EQ(b.OnlyPeer()->Inbound(), aDialled);
  // One of the two logged the drop. When the node that dialled the dropped
  // connection saw the duplicate itself (usual; not when the other end closed
  // it first), it does not dial that address again for 600 s.
  const std::string dup = "duplicate connection to the same node";
  EXPECT_TRUE(Eventually([&] { return a.log->Has(dup) || b.log->Has(dup); }));
  TestNode& loser = aDialled ? b : a;
  const std::string target = aDialled ? a.Addr() : b.Addr();
  if (loser.log->Has(dup)) EXPECT_EQ(ServerTestAccess::noDial(*loser.srv).count(target), 1u);
}

TEST(Server, SendQueueOverflow) {
  TestNode n;
  RawPeer r(n.Addr());
  int small = 4096;
  ::setsockopt(r.conn->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  r.Handshake();
  ASSERT_TRUE(Eventually([&] { return n.OnlyPeer() != nullptr; }));
  auto p = n.OnlyPeer();
  // The raw peer never reads again: the writer blocks, the queue fills.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 2 * int(SendQueueLimit) + 200; ++i) p->send(CmdPing, base::Bytes(16384));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(n.WaitLog("): send queue overflow"));
  EXPECT_TRUE(Eventually([&] { return n.srv->ConnectionCount() == 0; }));
}

TEST(Server, TricklingHandshakeClosedFromConnectionStart) {
  TestNode n([](Config& c) { c.HandshakeTimeout = 1s; });
  RawPeer r(n.Addr());
  const auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  while (std::chrono::steady_clock::now() - t0 < 4s) {
    r.Send(CmdVerack, {});
    r.conn->SetReadDeadline(std::chrono::steady_clock::now() + 300ms);
    auto m = ReadMessage(*r.conn, Regtest().Magic);
    if (!m && !m.error().Is(ErrTimeout)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  EXPECT_TRUE(n.WaitLog("read loop ended"));
}

TEST(Server, ClockOffsetTable) {
  TestNode n([](Config& c) { c.Listen.clear(); }, false);
  struct Case {
    std::vector<int64_t> samples;
    int64_t want;
  } cases[] = {
      {{1, 2, 3, 4}, 0},
      {{-10, 5, 20, 7000, 30}, 20},
      {{4201, 4201, 4201, 0, 0}, 0},
      {{4200, 4200, 4200, 0, 0}, 4200},
      {{-1, -2, -3, -4, -5, -6}, -3},
  };
  for (const auto& c : cases) {
    ServerTestAccess::setOffsets(*n.srv, c.samples);
    EXPECT_EQ(n.srv->TimeOffset(), c.want);
  }
}

TEST(Server, StopTwiceAndNoPeerAfterStop) {
  TestNode a, b;
  ASSERT_TRUE(b.srv->Connect(a.Addr()));
  ASSERT_TRUE(Eventually([&] { return a.srv->Peers().size() == 1; }));
  a.srv->Stop();
  a.srv->Stop();
  EXPECT_EQ(a.srv->ConnectionCount(), 0u);
  EXPECT_FALSE(a.log->Has("disconnect peer 1 (127.0.0.1") && a.log->Has("): shutdown"));
  // Dialling a stopped server's node adds nothing.
  EXPECT_FALSE(a.srv->Connect(b.Addr()));
  EXPECT_EQ(a.srv->ConnectionCount(), 0u);
}

TEST(Server, MaxPeersAndInboundReserve) {
  TestNode n([](Config& c) { c.MaxPeers = 10; });
  std::vector<std::unique_ptr<RawPeer>> rs;
  for (int i = 0; i < 2; ++i) {
    rs.push_back(std::make_unique<RawPeer>(n.Addr()));
    rs.back()->Handshake(0x100 + i);
  }
  ASSERT_TRUE(Eventually([&] { return n.srv->ConnectionCount() == 2; }));
  // A third inbound connection is closed: 10 - 8 inbound slots.
  RawPeer third(n.Addr());
  EXPECT_TRUE(third.Closed());
  EXPECT_EQ(n.srv->ConnectionCount(), 2u);
}

// ---- Ban list ----

TEST(Bans, FileBytesLoadAndCorrupt) {
  {
    TestNode n([](Config& c) { c.Listen.clear(); }, false);
    ASSERT_TRUE(n.srv->Ban("10.0.0.2", 100s));
    ASSERT_TRUE(n.srv->Ban("2001:DB8::1", 100s));
    ASSERT_TRUE(n.srv->Ban("::ffff:10.0.0.10", 100s));
    auto bans = n.srv->Bans();
    ASSERT_EQ(bans.size(), 3u);
    EXPECT_EQ(bans[0].Address, "10.0.0.10");
    EXPECT_EQ(bans[1].Address, "10.0.0.2");
    EXPECT_EQ(bans[2].Address, "2001:db8::1");
    const std::string want = base::Sprintf(
        "{\n \"version\": 1,\n \"bans\": {\n  \"10.0.0.10\": %d,\n  \"10.0.0.2\": %d,\n"
        "  \"2001:db8::1\": %d\n }\n}",
        bans[0].BannedUntil, bans[1].BannedUntil, bans[2].BannedUntil);
    EXPECT_EQ(ReadText(n.dir / "banlist.json"), want);
    EXPECT_TRUE(n.srv->IsBanned("2001:db8:0::1"));
    EXPECT_FALSE(n.srv->Unban("10.9.9.9"));
    EXPECT_TRUE(n.srv->Unban("2001:db8::1"));
    EXPECT_EQ(n.srv->Ban("localhost", 1s).error().Message(), "invalid IP address \"localhost\"");
    EXPECT_TRUE(n.srv->Ban("127.0.0.1", 1s).error().Is(ErrLoopbackNeverBanned));
    EXPECT_TRUE(n.srv->Ban("::1", 1s).error().Is(ErrLoopbackNeverBanned));
    // A huge duration saturates instead of wrapping into the past.
    ASSERT_TRUE(n.srv->Ban("10.1.1.1", std::chrono::seconds(INT64_MAX / 2)));
    EXPECT_TRUE(n.srv->IsBanned("10.1.1.1"));
    n.srv->ClearBans();
    EXPECT_EQ(ReadText(n.dir / "banlist.json"), "{\n \"version\": 1,\n \"bans\": {}\n}");
  }
  {
    chain::testutil::TempDir d;
    const int64_t t = Now();
    WriteText(d / "banlist.json",
              base::Sprintf("{\"version\":1,\"bans\":{\"10.0.0.1\":%d,\"10.0.0.3\":%d,"
                            "\"example.org\":%d,\"2001:DB8::5\":%d}}",
                            t + 1000, t - 10, t + 1000, t + 1000));
    TestNode n(
        [&](Config& c) {
          c.Listen.clear();
          c.DataDir = d.Path();
        },
        false);
    auto bans = n.srv->Bans();
    ASSERT_EQ(bans.size(), 2u);
    EXPECT_EQ(bans[0].Address, "10.0.0.1");
    EXPECT_EQ(bans[1].Address, "2001:db8::5");
  }
  {
    chain::testutil::TempDir d;
    WriteText(d / "banlist.json", "{\"bans\": [1, 2]");
    TestNode n(
        [&](Config& c) {
          c.Listen.clear();
          c.DataDir = d.Path();
        },
        false);
    EXPECT_TRUE(n.log->Has("p2p: banlist.json is corrupt, ignored"));
    EXPECT_TRUE(n.srv->Bans().empty());
  }
}

TEST(Bans, BanDisconnectsMatchingPeers) {
  TestNode a([](Config& c) { c.BanLoopback = true; });
  TestNode b;
  ASSERT_TRUE(b.srv->Connect(a.Addr()));
  ASSERT_TRUE(Eventually([&] { return a.srv->Peers().size() == 1; }));
  ASSERT_TRUE(a.srv->Ban("127.0.0.1", 60s));
  EXPECT_TRUE(a.WaitLog("): banned"));
  EXPECT_TRUE(Eventually([&] { return a.srv->ConnectionCount() == 0; }));
  EXPECT_EQ(a.srv->Connect(b.Addr()).error().Message(), "address is banned");
}

}  // namespace
}  // namespace quarlex::p2p
