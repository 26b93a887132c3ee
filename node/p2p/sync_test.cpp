#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "consensus/pow_check.h"

#include "internal/base/format.h"
#include "node/chain/testutil/miner.h"
#include "node/p2p/server.h"
#include "node/p2p/test_util.h"

namespace quarlex::p2p {
namespace {

using chain::testutil::Miner;

// A chain of blocks built once for all tests of this file.
const std::vector<types::Block>& Blocks() {
  static const auto* v = [] {
    Miner m(Regtest());
    return new std::vector<types::Block>(m.MineChain(Regtest().GenesisHash, 2000));
  }();
  return *v;
}

std::vector<types::Header> Headers(size_t from, size_t n) {
  std::vector<types::Header> out;
  for (size_t i = from; i < from + n; ++i) out.push_back(Blocks()[i].Header);
  return out;
}

std::vector<InvVect> InvOf(const Message& m) {
  auto v = DecodeInv(m.Payload);
  return v ? *v : std::vector<InvVect>{};
}

// A test clock for the 2 s header-request suppression.
struct MonoClock {
  std::atomic<int64_t> ns{0};
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns.load()));
    };
  }
  void Advance(std::chrono::seconds s) { ns += std::chrono::nanoseconds(s).count(); }
};

TEST(Sync, ThreeNodesFollowTheTip) {
  TestNode a, b, c;
  for (size_t i = 0; i < 40; ++i) ASSERT_TRUE(a.chain->ProcessBlock(Blocks()[i]));
  ASSERT_TRUE(b.srv->Connect(a.Addr()));
  ASSERT_TRUE(c.srv->Connect(b.Addr()));
  ASSERT_TRUE(Eventually([&] { return b.chain->Height() == 40 && c.chain->Height() == 40; }, 20s));
  // A new tip is announced and fetched along the line.
  ASSERT_TRUE(a.chain->ProcessBlock(Blocks()[40]));
  EXPECT_TRUE(Eventually([&] { return c.chain->Height() == 41; }, 20s));
  EXPECT_EQ(c.chain->Tip()->Hash, Blocks()[40].Hash());
}

TEST(Sync, HeadersTable) {
  MonoClock mono;
  TestNode n([&](Config& c) { c.Monotonic = mono.fn(); });
  // Unconnected: 5 points and one "getheaders"; a second within 2 s is suppressed.
  {
    RawPeer r(n.Addr());
    r.Handshake();
    ASSERT_TRUE(r.ReadUntil(CmdGetHeaders));  // the handshake's own request
    mono.Advance(3s);
    r.Send(CmdHeaders, EncodeHeaders(Headers(5, 3)));
    EXPECT_TRUE(n.WaitLog("misbehaving +5 (5): unconnected headers"));
    auto gh = r.ReadUntil(CmdGetHeaders);
    ASSERT_TRUE(gh);
    EXPECT_EQ(DecodeLocator(gh->Payload)->Locator[0], Regtest().GenesisHash);
    r.Send(CmdHeaders, EncodeHeaders(Headers(5, 3)));
    EXPECT_TRUE(n.WaitLog("misbehaving +5 (10): unconnected headers"));
    EXPECT_FALSE(r.ReadUntil(CmdGetHeaders, 300ms));
  }
  // Non-continuous: 20 points.
  {
    RawPeer r(n.Addr());
    r.Handshake();
    auto hs = Headers(0, 3);
    hs.erase(hs.begin() + 1);
    r.Send(CmdHeaders, EncodeHeaders(hs));
    EXPECT_TRUE(n.WaitLog("misbehaving +20 (20): non-continuous headers"));
  }
  // Bad proof of work in the middle: 100 points; the headers before it keep
  // their heights.
  {
    RawPeer r(n.Addr());
    r.Handshake();
    auto hs = Headers(0, 5);
    hs[3].Bits = 0x1d00ffff;
    r.Send(CmdHeaders, EncodeHeaders(hs));
    EXPECT_TRUE(n.WaitLog("misbehaving +100 (100): header with invalid pow: "));
    EXPECT_TRUE(n.WaitLog("misbehaving (not banned: loopback): header with invalid pow: "));
    EXPECT_TRUE(r.Closed());
    EXPECT_EQ(ServerTestAccess::headerHeight(*n.srv, hs[2].Hash()), 3);
    EXPECT_FALSE(ServerTestAccess::headerHeight(*n.srv, hs[3].Hash()));
  }
  // A merge-mined header is not checked (headers carry no proof).
  {
    RawPeer r(n.Addr());
    r.Handshake();
    types::Header h;
    h.Version = 0x20000000 | types::AuxPowFlag;
    h.PrevBlock = Regtest().GenesisHash;
    h.Bits = 0x1d00ffff;
    r.Send(CmdHeaders, EncodeHeaders(std::span(&h, 1)));
    auto gd = r.ReadUntil(CmdGetData);
    ASSERT_TRUE(gd);
    ASSERT_EQ(InvOf(*gd).size(), 1u);
    EXPECT_EQ(InvOf(*gd)[0].Hash, h.Hash());
  }
}

TEST(Sync, FullBatchAsksForMore) {
  for (size_t count : {size_t(1999), size_t(2000)}) {
    SCOPED_TRACE(count);
    TestNode n;
    RawPeer r(n.Addr());
    r.Handshake();
    ASSERT_TRUE(r.ReadUntil(CmdGetHeaders));
    auto hs = Headers(0, count);
    r.Send(CmdHeaders, EncodeHeaders(hs));
    std::optional<Message> gd, gh;
    for (auto& m : r.Drain(1s)) {
      if (m.Command == CmdGetData) gd = m;
      if (m.Command == CmdGetHeaders) gh = m;
    }
    ASSERT_TRUE(gd);
    EXPECT_EQ(InvOf(*gd).size(), 16u);
    if (count == 2000) {
      ASSERT_TRUE(gh);
      auto loc = DecodeLocator(gh->Payload);
      ASSERT_TRUE(loc);
      EXPECT_EQ(loc->Locator[0], hs.back().Hash());
      EXPECT_EQ(loc->Locator.back(), Regtest().GenesisHash);
    } else {
      EXPECT_FALSE(gh);
    }
  }
}

TEST(Sync, WindowClaimsAndNotFound) {
  TestNode n;
  RawPeer p1(n.Addr()), p2(n.Addr());
  p1.Handshake(0x11);
  p2.Handshake(0x22);
  ASSERT_TRUE(Eventually([&] { return n.srv->Peers().size() == 2; }));
  p1.Send(CmdHeaders, EncodeHeaders(Headers(0, 20)));
  auto gd = p1.ReadUntil(CmdGetData);
  ASSERT_TRUE(gd);
  auto first = InvOf(*gd);
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(first[0].Hash, Blocks()[0].Hash());
  EXPECT_EQ(first[0].Type, InvTypeBlock);
  // Each arrival refills the window by one.
  p1.Send(CmdBlock, Blocks()[0].Bytes());
  gd = p1.ReadUntil(CmdGetData);
  ASSERT_TRUE(gd);
  ASSERT_EQ(InvOf(*gd).size(), 1u);
  EXPECT_EQ(InvOf(*gd)[0].Hash, Blocks()[16].Hash());
  EXPECT_TRUE(Eventually([&] { return n.chain->Height() == 1; }));
  // The second peer announces the same headers: everything is claimed.
  p2.Send(CmdHeaders, EncodeHeaders(Headers(0, 17)));
  EXPECT_FALSE(p2.ReadUntil(CmdGetData, 500ms));
  // "notfound" from the first releases its claim and asks the others for headers.
  const InvVect nf{InvTypeBlock, Blocks()[1].Hash()};
  p1.Send(CmdNotFound, EncodeInv(std::span(&nf, 1)));
  EXPECT_TRUE(p2.ReadUntil(CmdGetHeaders));
  // An unknown block asked for is answered "notfound".
  types::Hash unknown{};
  unknown.fill(0x42);
  const InvVect want{InvTypeBlock, unknown};
  p2.Send(CmdGetData, EncodeInv(std::span(&want, 1)));
  auto ans = p2.ReadUntil(CmdNotFound);
  ASSERT_TRUE(ans);
  EXPECT_EQ(InvOf(*ans)[0].Hash, unknown);
  // A stored block is served as stored.
  const InvVect have{InvTypeBlock, Blocks()[0].Hash()};
  p2.Send(CmdGetData, EncodeInv(std::span(&have, 1)));
  auto blk = p2.ReadUntil(CmdBlock);
  ASSERT_TRUE(blk);
  EXPECT_EQ(base::Bytes(blk->Payload.begin(), blk->Payload.end()), Blocks()[0].Bytes());
}

TEST(Sync, GetHeadersAndGetBlocksAnswers) {
  TestNode n;
  for (size_t i = 0; i < 10; ++i) ASSERT_TRUE(n.chain->ProcessBlock(Blocks()[i]));
  RawPeer r(n.Addr());
  r.Handshake();
  LocatorMsg m;
  types::Hash junk{};
  junk.fill(9);
  m.Locator = {junk};
  r.Send(CmdGetHeaders, m.Encode());
  auto h = r.ReadUntil(CmdHeaders);
  ASSERT_TRUE(h);
  auto hs = DecodeHeaders(h->Payload);
  ASSERT_TRUE(hs);
  ASSERT_EQ(hs->size(), 10u);  // from height 1: fork 0
  EXPECT_EQ((*hs)[0], Blocks()[0].Header);
  m.Locator = {Blocks()[4].Hash()};
  m.Stop = Blocks()[6].Hash();
  r.Send(CmdGetBlocks, m.Encode());
  auto inv = r.ReadUntil(CmdInv);
  ASSERT_TRUE(inv);
  auto e = InvOf(*inv);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].Hash, Blocks()[5].Hash());
  EXPECT_EQ(e[1].Hash, Blocks()[6].Hash());
  // A tip the peer has: an empty "headers" answer is still sent.
  m.Locator = {Blocks()[9].Hash()};
  m.Stop = {};
  r.Send(CmdGetHeaders, m.Encode());
  h = r.ReadUntil(CmdHeaders);
  ASSERT_TRUE(h);
  EXPECT_TRUE(DecodeHeaders(h->Payload)->empty());
}

TEST(Sync, UnreadAnswersWaitForRoomAndTimeOut) {
  TestNode n([](Config& c) { c.SendRoomTimeout = 2s; });
  for (size_t i = 0; i < 2000; ++i) ASSERT_TRUE(n.chain->ProcessBlock(Blocks()[i]));
  RawPeer r(n.Addr());
  r.ShrinkReceiveBuffer();
  r.Handshake();
  ASSERT_TRUE(Eventually([&] { return n.OnlyPeer() != nullptr; }));
  auto p = n.OnlyPeer();
  // 3,000 requests of 85 bytes, each answered by 2,000 headers (162 KB),
  // from a peer that reads nothing more.
  const base::Bytes frame = *BuildFrame(Regtest().Magic, CmdGetHeaders, LocatorMsg{}.Encode());
  base::Bytes flood;
  for (int i = 0; i < 3000; ++i) flood.insert(flood.end(), frame.begin(), frame.end());
  std::thread writer([&] {
    r.conn->SetWriteDeadline(std::chrono::steady_clock::now() + 60s);
    (void)r.conn->WriteAll(flood);
  });
  int64_t most = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!p->Disconnected() && std::chrono::steady_clock::now() < deadline) {
    most = std::max(most, p->Info().SendQueue);
    std::this_thread::sleep_for(1ms);
  }
  r.conn->Shutdown();
  writer.join();
  EXPECT_TRUE(p->Disconnected());
  // The answers piled up to the room threshold and no further.
  EXPECT_GE(most, SendRoomBytes);
  EXPECT_LE(most, SendQueueByteLimit);
  EXPECT_TRUE(n.WaitLog("): not reading the data it requested"));
  EXPECT_FALSE(n.log->Has("send queue overflow"));
}

// Counts the proof-of-work hashes of the consensus code while it lives.
struct PowCounter {
  static inline std::atomic<int> calls{0};
  PowCounter() : saved(consensus::powVerify) {
    consensus::powVerify = [](int algo, base::ByteView h, const consensus::BigInt& t) {
      ++calls;
      return consensus::defaultPowVerify(algo, h, t);
    };
  }
  ~PowCounter() { consensus::powVerify = saved; }
  consensus::PowVerifyFn saved;
};

TEST(Sync, KnownHeadersAreNotCheckedAgain) {
  PowCounter pow;  // set before the node's threads start, reset after they end
  TestNode n;
  for (size_t i = 0; i < 100; ++i) ASSERT_TRUE(n.chain->ProcessBlock(Blocks()[i]));
  RawPeer r(n.Addr());
  r.Handshake();
  // Handled in order: the pong comes back once every earlier message is done.
  auto handled = [&] {
    r.Send(CmdPing, encodeU64(5));
    return r.ReadUntil(CmdPong).has_value();
  };
  ASSERT_TRUE(handled());
  PowCounter::calls = 0;
  // The tree's own headers, replayed.
  for (int i = 0; i < 20; ++i) r.Send(CmdHeaders, EncodeHeaders(Headers(0, 100)));
  ASSERT_TRUE(handled());
  EXPECT_EQ(PowCounter::calls.load(), 0);
  // New headers are checked (at least the 50 sha256d ones: the others may
  // pass through the proof memo), once: replays of them cost nothing more.
  r.Send(CmdHeaders, EncodeHeaders(Headers(0, 200)));
  ASSERT_TRUE(handled());
  const int first = PowCounter::calls.load();
  EXPECT_GE(first, 50);
  for (int i = 0; i < 20; ++i) r.Send(CmdHeaders, EncodeHeaders(Headers(0, 200)));
  ASSERT_TRUE(handled());
  EXPECT_EQ(PowCounter::calls.load(), first);
  EXPECT_EQ(n.OnlyPeer()->Info().BanScore, 0);
}

TEST(Sync, RejectedBlockIsLoggedAndCharged) {
  TestNode n;
  RawPeer r(n.Addr());
  r.Handshake();
  types::Block bad = Blocks()[0];
  bad.Txs[0].Outputs[0].Value += 1;  // overpays, merkle root now wrong too
  r.Send(CmdBlock, bad.Bytes());
  EXPECT_TRUE(n.WaitLog(base::Sprintf("p2p: block %s from peer ", bad.Hash().String())));
  EXPECT_TRUE(n.WaitLog("misbehaving +100 (100): invalid block: "));
}

TEST(Sync, RandomXUnknownKeyLimit) {
  std::atomic<int64_t> now{1'900'000'000};
  TestNode n([&](Config& c) { c.Now = [&] { return now.load(); }; });
  RawPeer r(n.Addr());
  r.Handshake();
  ASSERT_TRUE(Eventually([&] { return n.OnlyPeer() != nullptr; }));
  auto p = n.OnlyPeer();
  types::Hash k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  const int side = chain::RandomXSideBranch, best = chain::RandomXBestChain;
  // The chain is far behind its clock: best-chain blocks pass unlimited.
  ASSERT_TRUE(n.chain->InitialDownload());
  EXPECT_TRUE(ServerTestAccess::admitRandomXKey(*p, best, k1));
  EXPECT_TRUE(ServerTestAccess::admitRandomXKey(*p, best, k2));
  // Side branches: one unknown key per hour; the same key may come again.
  EXPECT_TRUE(ServerTestAccess::admitRandomXKey(*p, side, k1));
  EXPECT_TRUE(ServerTestAccess::admitRandomXKey(*p, side, k1));
  EXPECT_FALSE(ServerTestAccess::admitRandomXKey(*p, side, k2));
  EXPECT_TRUE(n.WaitLog(base::Sprintf(
      "misbehaving +50 (50): more than one unknown randomx seed key per hour (%s, side-branch)",
      k2.String())));
  // Muted for an hour, even for the first key.
  now += 1800;
  EXPECT_FALSE(ServerTestAccess::admitRandomXKey(*p, side, k1));
  EXPECT_TRUE(n.log->Has("randomx block with unknown seed key ignored (muted)"));
  // After the mute and the key window, a new key is admitted.
  now += 3601;
  EXPECT_TRUE(ServerTestAccess::admitRandomXKey(*p, side, k2));
  EXPECT_EQ(p->Info().BanScore, 50);
}

}  // namespace
}  // namespace quarlex::p2p
