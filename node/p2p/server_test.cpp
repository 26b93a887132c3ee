/*
 * Runs real servers over loopback TCP and checks the peer network from outside: through log lines,
 * public getters and bytes read off a socket. A TestNode holds one running server with its log and
 * data directory, and a RawPeer speaks the wire format by hand, so that it can send what a proper
 * node would not. Handlers run on the server's own threads, so results that arrive later are
 * awaited with Eventually, WaitLog or a read rather than checked at once. ServerTestAccess runs
 * maintenance on demand and exposes private tables, which lets the timing rules be tested without
 * waiting for the manager.
 */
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

// The stream is closed on return, so the text is on disk before a node built afterwards loads it.
void WriteText(const std::string& path, const std::string& s) {
  std::ofstream f(path, std::ios::binary);
  f << s;
}

// Unix seconds from the wall clock, the same scale as the server's default clock, so table entries
// can be compared with it directly.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Server, Defaults) {
  TestNode n([](Config& c) { c.Listen.clear(); }, false);
  EXPECT_EQ(n.srv->Cfg().MaxPeers, 32);
  // The hour is the test node's own setting, since a zero interval becomes 5 s as the second node
  // shows. It keeps the manager's periodic pass out of the way of tests that call maintenance
  // themselves.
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
  // Each end finishes the handshake on its own reader thread, so both must be awaited before
  // either Info is read.
  ASSERT_TRUE(Eventually([&] { return a.srv->Peers().size() == 1 && b.srv->Peers().size() == 1; }));
  auto pa = a.OnlyPeer()->Info();
  auto pb = b.OnlyPeer()->Info();
  EXPECT_TRUE(pa.Inbound);
  EXPECT_FALSE(pb.Inbound);
  EXPECT_EQ(pb.Addr, a.Addr());
  EXPECT_EQ(pa.SubVer, "/quarlexd:1.0.0-testnet4/");
  EXPECT_EQ(pa.Version, 1);
  EXPECT_EQ(pa.SyncedHeight, 0);
  // The match stops after the colon because the dialling side's port is picked by the system. Peer
  // ids count from 1 in each server.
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
  // An empty verack is just a 24-byte header, and the version is a header plus its payload. The
  // count is compared for equality, so it has to be checked before this peer sends anything else.
  const uint64_t sent = 24 + (24 + v.Encode().size());
  ASSERT_TRUE(Eventually([&] { return n.OnlyPeer()->Info().BytesRecv == sent; }));
  // The node sent version and verack at least, each counted with 24 bytes.
  EXPECT_GE(n.OnlyPeer()->Info().BytesSent, 24 + 24 + 30u);
  // A ping is answered with the same bytes; a pong that is not ours changes nothing.
  r.Send(CmdPing, encodeU64(77));
  auto pong = r.ReadUntil(CmdPong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(*decodeU64(pong->Payload), 77u);
  // The first maintenance of a ready peer sends a ping. A pong that does not
  // carry its nonce leaves pingtime at 0; the matching one sets it. A ping of
  // ours after each pong marks the point where the node has handled it.
  ServerTestAccess::maintenance(*n.srv);
  auto ping = r.ReadUntil(CmdPing);
  ASSERT_TRUE(ping);
  const uint64_t nonce = *decodeU64(ping->Payload);
  // One reader thread handles a peer's frames in order of arrival, so the answer to this ping
  // proves that the pong sent before it was processed. Without it the check for a PingTime of 0
  // could pass merely because the wrong pong had not been read yet.
  auto handled = [&] {
    r.Send(CmdPing, encodeU64(78));
    auto m = r.ReadUntil(CmdPong);
    return m && *decodeU64(m->Payload) == 78u;
  };
  r.Send(CmdPong, encodeU64(nonce + 1));
  ASSERT_TRUE(handled());
  EXPECT_EQ(n.OnlyPeer()->Info().PingTime, 0);
  r.Send(CmdPong, encodeU64(nonce));
  ASSERT_TRUE(handled());
  EXPECT_GT(n.OnlyPeer()->Info().PingTime, 0);
}

// One rule violation: act sends it on a fresh connection, after a completed handshake if handshake
// is set, and logged is the text the node's log must then contain.
struct Offence {
  const char* name;
  std::function<void(RawPeer&)> act;
  const char* logged;
  bool handshake;
};

// In "+10 (10)" the first number is the points added and the second the connection's total. Each
// case opens a new connection, so the totals start from zero and one offence does not add to the
// next. The last case shows that control bytes and quotes in a peer's command are escaped before
// they reach the log.
TEST(Server, OffenceTable) {
  // Builds a well-formed frame; the cases then damage one field each, so that the rule under test
  // is the one that fires.
  auto frame = [](std::string_view cmd, const base::Bytes& p) {
    return *BuildFrame(Regtest().Magic, cmd, p);
  };
  std::vector<Offence> cases = {
      {"bad checksum",
       [&](RawPeer& r) {
         auto f = frame(CmdPing, encodeU64(1));
         // The 24-byte header has the magic at offset 0, the payload length at 16 and the checksum
         // at 20. Inverting one checksum byte guarantees a mismatch while the rest stays valid.
         f[20] ^= 0xFF;
         r.SendRaw(f);
       },
       "misbehaving +10 (10): bad checksum", true},
      {"bad magic",
       [&](RawPeer& r) {
         auto f = frame(CmdPing, encodeU64(1));
         // This spoils the magic only as long as regtest's does not itself begin with a zero byte.
         f[0] = 0;
         r.SendRaw(f);
       },
       "misbehaving +50 (50): p2p: bad magic", true},
      {"oversize",
       [&](RawPeer& r) {
         auto f = frame(CmdPing, {});
         // Only the length field claims one byte too many and no payload follows, so the node has
         // to refuse on the header alone. If it waited for the payload first, the log line would
         // not come.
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
    // Ten offences of 10 points reach BanThreshold exactly: 10 x 10 = 100.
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
    // With BanLoopback off the same ten messages still cost the peer its connection, but no ban is
    // stored, so the host may come back. The score belongs to the connection and starts again at
    // 0.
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
  // The dial itself succeeds; the node recognises itself only during the handshake, so the outcome
  // shows up later in the log and in the table of addresses not to dial.
  ASSERT_TRUE(n.srv->Connect(self));
  EXPECT_TRUE(n.WaitLog("connected to self"));
  auto nd = ServerTestAccess::noDial(*n.srv);
  ASSERT_EQ(nd.count(self), 1u);
  EXPECT_GE(nd[self], Now() + 364 * 86400);
}

// Which node wins depends on the nonces, so the expectations are derived from them. With nonce 5
// for a and 9 for b, aDialled is true: a keeps its outbound connection, b sees it as inbound, and
// b is the loser that must stop dialling a's address.
TEST(Server, OppositeDuplicatesKeepSmallerNonceDial) {
  TestNode a, b;
  ASSERT_TRUE(a.srv->Connect(b.Addr()));
  ASSERT_TRUE(Eventually([&] { return a.srv->Peers().size() == 1 && b.srv->Peers().size() == 1; }));
  ASSERT_TRUE(b.srv->Connect(a.Addr()));
  // ConnectionCount includes connections still in their handshake, so the wait cannot end while
  // the duplicate is pending. Peers alone could read 1 at that moment.
  ASSERT_TRUE(Eventually([&] {
    return a.srv->ConnectionCount() == 1 && b.srv->ConnectionCount() == 1 &&
           a.srv->Peers().size() == 1 && b.srv->Peers().size() == 1;
  }));
  // Both keep the connection dialled by the node with the smaller nonce.
  const bool aDialled = a.srv->Nonce() < b.srv->Nonce();
  EXPECT_EQ(a.OnlyPeer()->Inbound(), !aDialled);
  EXPECT_EQ(b.OnlyPeer()->Inbound(), aDialled);
  // The node that dialled the dropped connection does not dial that address
  // again for 600 s, whichever end saw the duplicate first.
  TestNode& loser = aDialled ? b : a;
  const std::string target = aDialled ? a.Addr() : b.Addr();
  ASSERT_TRUE(Eventually([&] { return ServerTestAccess::noDial(*loser.srv).count(target) == 1; }))
      << "a dialled: " << aDialled;
  const int64_t until = ServerTestAccess::noDial(*loser.srv)[target];
  // The lower bound leaves ten seconds for a slow run. The upper one is exact, because Now is read
  // after the entry was made.
  EXPECT_GE(until, Now() + 590);
  EXPECT_LE(until, Now() + 600);
  // The winner keeps dialling: it has no entry for the loser's address.
  TestNode& winner = aDialled ? a : b;
  EXPECT_EQ(ServerTestAccess::noDial(*winner.srv).count(aDialled ? b.Addr() : a.Addr()), 0u);
}

TEST(Server, SendQueueOverflow) {
  TestNode n;
  RawPeer r(n.Addr());
  r.ShrinkReceiveBuffer();
  r.Handshake();
  ASSERT_TRUE(Eventually([&] { return n.OnlyPeer() != nullptr; }));
  auto p = n.OnlyPeer();
  // The raw peer never reads again: a few large messages fill the socket's
  // buffers and block the writer, then small ones fill the queue's message
  // count while its bytes stay far below their bound.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) p->send(CmdPing, base::Bytes(1 << 20));
  // Only the message count can trip here. The eight large messages are 8,388,608 bytes and these
  // 4,296 small ones add 68,736, together 8,457,344, which is below SendRoomBytes plus 1 MiB even
  // before MaxPayload is added. The loop runs on past the drop, so sending to a disconnected peer
  // must do no harm.
  for (int i = 0; i < 2 * int(SendQueueLimit) + 200; ++i) p->send(CmdPing, base::Bytes(16));
  // Shows that send returns without waiting for the blocked socket.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(n.WaitLog("): send queue overflow"));
  EXPECT_TRUE(Eventually([&] { return n.srv->ConnectionCount() == 0; }));
}

TEST(Server, SendQueueByteBound) {
  TestNode n;
  RawPeer r(n.Addr());
  r.ShrinkReceiveBuffer();
  r.Handshake();
  ASSERT_TRUE(Eventually([&] { return n.OnlyPeer() != nullptr; }));
  auto p = n.OnlyPeer();
  // 64 messages of 1 MiB: far fewer than the message bound, far more bytes
  // than the byte bound even after the socket's buffers took their share.
  int64_t most = 0;
  for (int i = 0; i < 64 && !p->Disconnected(); ++i) {
    p->send(CmdPing, base::Bytes(1 << 20));
    // Sampled after each send, including the one that overflows, so a message that would pass the
    // bound must not be left counted in the queue.
    most = std::max(most, p->Info().SendQueue);
  }
  EXPECT_LE(most, SendQueueByteLimit);
  EXPECT_TRUE(n.WaitLog("): send queue overflow"));
  EXPECT_TRUE(Eventually([&] { return n.srv->ConnectionCount() == 0; }));
}

// A settable Unix clock for the maintenance rules.
struct FakeClock {
  // Atomic because the server's threads read the time while the test moves it.
  std::atomic<int64_t> t{1'900'000'000};
  // The returned function points back to this object, so the clock must outlive the server that
  // uses it; declare it before the node.
  std::function<int64_t()> fn() {
    return [this] { return t.load(); };
  }
};

// Both limits are exclusive: 300 s of silence or a block 60 s overdue is tolerated, one second
// more is not. The stalled case uses 61 s, far below the idle limit, so the two reasons cannot be
// confused.
TEST(Server, MaintenanceTable) {
  chain::testutil::Miner miner(Regtest());
  const types::Header header = miner.MineChain(Regtest().GenesisHash, 1)[0].Header;
  struct Case {
    const char* name;
    bool request;         // a block is asked of the peer and never sent
    int64_t quiet;        // seconds until maintenance runs
    const char* dropped;  // the disconnect reason; null: the peer stays
  } cases[] = {
      {"quiet for 300 s", false, 300, nullptr},
      {"quiet for 301 s", false, 301, "idle"},
      {"block asked 60 s ago", true, 60, nullptr},
      {"block asked 61 s ago", true, 61, "block download stalled"},
  };
  FakeClock clock;
  // Only the Unix clock is replaced. Whatever uses Monotonic keeps running in real time when the
  // test jumps ahead.
  TestNode n([&](Config& c) { c.Now = clock.fn(); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    n.log->Clear();
    RawPeer r(n.Addr());
    r.Handshake();
    ASSERT_TRUE(Eventually([&] { return n.OnlyPeer() != nullptr; }));
    if (c.request) {
      // Announcing a header whose block the node lacks makes it claim the block and ask for it.
      // The last case reuses the same header, so it gets a getdata only if the claim of the
      // previous connection was released when that one closed.
      r.Send(CmdHeaders, EncodeHeaders(std::span(&header, 1)));
      ASSERT_TRUE(r.ReadUntil(CmdGetData));
      ASSERT_EQ(ServerTestAccess::requested(*n.srv), 1u);
    }
    clock.t += c.quiet;
    ServerTestAccess::maintenance(*n.srv);
    if (c.dropped != nullptr) {
      EXPECT_TRUE(n.WaitLog(std::string("): ") + c.dropped));
      EXPECT_TRUE(r.Closed());
      EXPECT_EQ(ServerTestAccess::requested(*n.srv), 0u);
    } else {
      // Kept, and pinged: the first maintenance of a ready peer sends one.
      auto ping = r.ReadUntil(CmdPing);
      ASSERT_TRUE(ping);
      EXPECT_EQ(ping->Payload.size(), 8u);
      EXPECT_EQ(n.srv->Peers().size(), 1u);
      EXPECT_FALSE(n.log->Has("disconnect peer"));
      if (!c.request) {
        // A second run within 60 s sends none; one after 61 s a new one.
        ServerTestAccess::maintenance(*n.srv);
        EXPECT_FALSE(r.ReadUntil(CmdPing, 300ms));
        // In this case 300 s have already passed since the handshake, and 61 more would make 361 s
        // of silence, over the idle limit. The ping below renews the time of last receipt.
        clock.t += 61;
        // A message (handled before its pong comes back) so it is not idle.
        r.Send(CmdPing, encodeU64(78));
        ASSERT_TRUE(r.ReadUntil(CmdPong));
        ServerTestAccess::maintenance(*n.srv);
        auto again = r.ReadUntil(CmdPing);
        ASSERT_TRUE(again);
        EXPECT_NE(*decodeU64(again->Payload), *decodeU64(ping->Payload));
      }
    }
    r.conn->Shutdown();
    // Wait for the old connection to go, or the next case's OnlyPeer could find the wrong one.
    ASSERT_TRUE(Eventually([&] { return n.srv->ConnectionCount() == 0; }));
  }
}

TEST(Server, VersionEdgeValues) {
  TestNode n;
  {
    RawPeer r(n.Addr());
    VersionMsg v = r.Version();
    v.Version = 0;
    r.Send(CmdVersion, v.Encode());
    EXPECT_TRUE(r.Closed());
    EXPECT_TRUE(n.WaitLog("): obsolete protocol version"));
  }
  // Clock samples of timestamps at the 64-bit limits are held there instead
  // of wrapping around.
  for (int64_t ts : {INT64_MIN, INT64_MAX}) {
    SCOPED_TRACE(ts);
    RawPeer r(n.Addr());
    VersionMsg v = r.Version();
    v.Timestamp = ts;
    r.Send(CmdVersion, v.Encode());
    r.Send(CmdVerack, {});
    ASSERT_TRUE(r.ReadUntil(CmdVerack));
    ASSERT_TRUE(Eventually([&] { return n.OnlyPeer() != nullptr; }));
    auto offsets = ServerTestAccess::offsets(*n.srv);
    ASSERT_EQ(offsets.count(n.OnlyPeer()->ID()), 1u);
    const int64_t got = offsets[n.OnlyPeer()->ID()];
    // The sample is the peer's time minus ours. INT64_MIN minus a positive time would underflow
    // and is held at INT64_MIN. INT64_MAX minus it still fits, so there the plain difference is
    // expected, with a minute's tolerance for the clock moving on.
    if (ts == INT64_MIN) {
      EXPECT_EQ(got, INT64_MIN);
    } else {
      EXPECT_GT(got, INT64_MAX - Now() - 60);
      EXPECT_LT(got, INT64_MAX - Now() + 60);
    }
    r.conn->Shutdown();
    ASSERT_TRUE(Eventually([&] { return n.srv->ConnectionCount() == 0; }));
  }
}

// The peer sends a verack at least every 300 ms or so but no version. A deadline renewed by each
// message would never expire; one counted from the connection closes it after about 1 s, well
// inside the 2.5 s checked.
TEST(Server, TricklingHandshakeClosedFromConnectionStart) {
  TestNode n([](Config& c) { c.HandshakeTimeout = 1s; });
  RawPeer r(n.Addr());
  const auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  while (std::chrono::steady_clock::now() - t0 < 4s) {
    r.Send(CmdVerack, {});
    r.conn->SetReadDeadline(std::chrono::steady_clock::now() + 300ms);
    auto m = ReadMessage(*r.conn, Regtest().Magic);
    // ErrTimeout is just this side's own 300 ms read deadline, so the loop goes on. Any other
    // failure means the node closed the connection.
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
  // Four samples are too few and give 0. From five on the median counts: -10, 5, 20, 30, 7000
  // gives 20, and the 7000 is not filtered out, as that would leave four. A median of 4201 exceeds
  // MaxClockOffset and gives 0, while 4200 is still used. With six samples the upper middle is
  // taken: -6, -5, -4, -3, -2, -1 gives -3.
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
  // Stop waits for all tasks, so the count is checked at once, without Eventually.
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
  // The system completes the TCP connection before the server sees it, so the refusal appears as a
  // close and not as a failed connect.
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
    // Bans take literal addresses; a host name is refused, not resolved.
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
    // Declared before the node, so the directory is removed only after the server has shut down.
    chain::testutil::TempDir d;
    const int64_t t = Now();
    // The file must exist before the node is built, as it is loaded then. Of the four entries, the
    // expired one and the host name are skipped, and the IPv6 address is brought into canonical
    // form.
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
    // The outer brace is never closed, so parsing fails. The node must still come up, with an
    // empty list.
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
  // A ban works in both directions: it also stops our own dials, and it goes by host, whatever the
  // port.
  EXPECT_EQ(a.srv->Connect(b.Addr()).error().Message(), "address is banned");
}

}  // namespace
}  // namespace quarlex::p2p
