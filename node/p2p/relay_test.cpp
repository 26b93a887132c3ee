/*
 * Runs nodes on a regtest chain and talks to them over raw connections, checking what they
 * announce, what they answer and which transactions cost ban points. The blocks are mined once and
 * shared, while a test that needs a node starts its own and loads the blocks only when it spends
 * coins. The last two tests call markKnown and mempoolInv directly to check their limits.
 */
#include <gtest/gtest.h>

#include "node/chain/testutil/miner.h"
#include "node/p2p/server.h"
#include "node/p2p/test_util.h"

namespace quarlex::p2p {
namespace {

using chain::testutil::Coin;
using chain::testutil::Miner;

struct Fixture {
  // Declared before blocks, whose initializer mines with it.
  Miner miner{Regtest()};
  std::vector<types::Block> blocks = miner.MineChain(Regtest().GenesisHash, 102);
  Coin Mature(size_t i) const { return miner.CoinbaseOf(blocks[i]); }
};

const Fixture& Chain() {
  // Mined on the first call and kept until the process ends, so the tests share one set of blocks.
  static const auto* f = new Fixture();
  return *f;
}

void Load(TestNode& n, size_t count = 102) {
  // ASSERT_TRUE returns from this helper only; the calling test goes on after a failure.
  for (size_t i = 0; i < count; ++i) ASSERT_TRUE(n.chain->ProcessBlock(Chain().blocks[i]));
}

types::Tx Payment(size_t coinbase, int64_t fee = 10'000) {
  const Coin c = Chain().Mature(coinbase);
  // One input and one output, so the fee is exactly what the output leaves over. Different
  // coinbase indexes give payments that do not conflict.
  return chain::testutil::Spend({c}, {c.Value - fee}, Chain().miner.Payee());
}

// Keeps repeats, so a size of 1 shows that a hash was announced just once.
std::vector<types::Hash> InvHashes(const std::vector<Message>& ms, uint32_t type) {
  std::vector<types::Hash> out;
  for (const auto& m : ms) {
    if (m.Command != CmdInv) continue;
    const auto inv = DecodeInv(m.Payload);
    for (const auto& e : *inv) {
      if (e.Type == type) out.push_back(e.Hash);
    }
  }
  return out;
}

// Every request's answer waits for send room: with the queue of a peer that
// does not read already above the room threshold, a request of each kind
// pauses its reader until the time-out drops it, and nothing is queued.
TEST(Relay, EveryAnswerWaitsForSendRoom) {
  TestNode n([](Config& c) { c.SendRoomTimeout = 500ms; });
  Load(n);
  // An empty pool would give mempoolInv nothing to batch, and the mempool case would never wait
  // for room.
  ASSERT_TRUE(n.mp->ProcessTx(Payment(1), 0).Status);
  ServerTestAccess::setBook(*n.srv, {addrInfo{"10.1.2.3:7740", 1, 1'700'000'000, 0, 0}});
  types::Hash unknown{};
  unknown.fill(0x42);
  const InvVect tx{InvTypeTx, unknown};
  struct Case {
    std::string_view command;
    base::Bytes payload;
  } cases[] = {
      {CmdGetHeaders, LocatorMsg{}.Encode()},
      {CmdGetBlocks, LocatorMsg{}.Encode()},
      {CmdMempool, {}},
      {CmdGetAddr, {}},
      {CmdGetData, EncodeInv(std::span(&tx, 1))},  // answered "notfound"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    n.log->Clear();
    RawPeer r(n.Addr());
    r.ShrinkReceiveBuffer();
    r.Handshake();
    ASSERT_TRUE(Eventually([&] { return n.OnlyPeer() != nullptr; }));
    auto p = n.OnlyPeer();
    ServerTestAccess::shrinkSendBuffer(*p);
    // Ten payloads of 1 MiB against shrunken socket buffers keep the queue above SendRoomBytes
    // before the request is sent.
    for (int i = 0; i < 10; ++i) p->send(CmdPing, base::Bytes(1 << 20));
    const int64_t queued = p->Info().SendQueue;
    ASSERT_GT(queued, SendRoomBytes);
    r.Send(c.command, c.payload);
    EXPECT_TRUE(n.WaitLog("): not reading the data it requested"));
    EXPECT_TRUE(r.Closed());
    // The queue may shrink while the peer is dropped; growth would mean an answer was queued.
    EXPECT_LE(p->Info().SendQueue, queued);
    r.conn->Shutdown();
    // Removal is awaited so that the next case finds only its own peer.
    ASSERT_TRUE(Eventually([&] { return n.srv->ConnectionCount() == 0; }));
  }
}

TEST(Relay, TxReachesOthersNotSenderAndOnce) {
  TestNode n;
  Load(n);
  std::vector<std::unique_ptr<RawPeer>> rs;
  for (uint64_t i = 0; i < 3; ++i) {
    rs.push_back(std::make_unique<RawPeer>(n.Addr()));
    rs.back()->Handshake(0x50 + i);
  }
  // Peers() lists only ready peers, and RelayTx goes to no others.
  ASSERT_TRUE(Eventually([&] { return n.srv->Peers().size() == 3; }));
  for (auto& r : rs) (void)r->Drain(200ms);
  const types::Tx tx = Payment(1);
  rs[0]->Send(CmdTx, tx.Bytes());
  ASSERT_TRUE(Eventually([&] { return n.mp->Has(tx.TxID()); }));
  n.srv->RelayTx(tx);  // a second relay announces nothing new
  EXPECT_TRUE(InvHashes(rs[0]->Drain(300ms), InvTypeTx).empty());
  for (size_t i = 1; i < 3; ++i) {
    auto got = InvHashes(rs[i]->Drain(300ms), InvTypeTx);
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_EQ(got[0], tx.TxID());
  }
  // Served on request, from the pool.
  const InvVect want{InvTypeTx, tx.TxID()};
  rs[1]->Send(CmdGetData, EncodeInv(std::span(&want, 1)));
  auto m = rs[1]->ReadUntil(CmdTx);
  ASSERT_TRUE(m);
  EXPECT_EQ(base::Bytes(m->Payload.begin(), m->Payload.end()), tx.Bytes());
  // "mempool" lists it.
  rs[2]->Send(CmdMempool, {});
  auto inv = rs[2]->ReadUntil(CmdInv);
  ASSERT_TRUE(inv);
  EXPECT_EQ((*DecodeInv(inv->Payload))[0].Hash, tx.TxID());
}

TEST(Relay, OnTxResultTable) {
  TestNode n;
  Load(n);
  RawPeer r(n.Addr());
  r.Handshake();
  // Low fee: refused, no points.
  r.Send(CmdTx, Payment(2, 0).Bytes());
  // A missing parent is asked for.
  const types::Tx parent = Payment(3);
  // The parent is never sent, so its coin is built by hand and the child arrives as an orphan.
  Coin pc{types::OutPoint{parent.TxID(), 0}, parent.Outputs[0].Value, parent.Outputs[0].ScriptPubKey};
  const types::Tx child = chain::testutil::Spend({pc}, {pc.Value - 10'000}, Chain().miner.Payee());
  r.Send(CmdTx, child.Bytes());
  auto gd = r.ReadUntil(CmdGetData);
  ASSERT_TRUE(gd);
  auto e = DecodeInv(gd->Payload);
  ASSERT_EQ(e->size(), 1u);
  EXPECT_EQ((*e)[0].Hash, parent.TxID());
  EXPECT_EQ((*e)[0].Type, InvTypeTx);
  // A broken signature breaks a rule: 10 points.
  types::Tx bad = Payment(4);
  bad.Inputs[0].ScriptSig[10] ^= 1;
  r.Send(CmdTx, bad.Bytes());
  EXPECT_TRUE(n.WaitLog("misbehaving +10 (10): invalid tx: "));
  EXPECT_FALSE(n.log->Has("misbehaving +10 (20)"));
  // The total is 10 after three refused transactions, so the low fee and the orphan added nothing.
  EXPECT_EQ(n.OnlyPeer()->Info().BanScore, 10);
}

TEST(Relay, OnlyTheFinalTipIsAnnounced) {
  TestNode n;
  RawPeer r(n.Addr());
  r.Handshake();
  ASSERT_TRUE(Eventually([&] { return n.OnlyPeer() != nullptr; }));
  (void)r.Drain(200ms);
  // Submitted last-first: the first two wait as orphans, the last connects all three.
  const auto& b = Chain().blocks;
  EXPECT_FALSE(n.chain->ProcessBlock(b[2]));
  EXPECT_FALSE(n.chain->ProcessBlock(b[1]));
  ASSERT_TRUE(n.chain->ProcessBlock(b[0]));
  ASSERT_EQ(n.chain->Height(), 3);
  // Heights 1 and 2 are reported when b[2] is already the tip, so BlockConnected returns early for
  // them.
  auto got = InvHashes(r.Drain(400ms), InvTypeBlock);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], b[2].Hash());
}

TEST(Relay, KnownSetForgetsTheOlderHalf) {
  TestNode n;
  RawPeer r(n.Addr());
  r.Handshake();
  ASSERT_TRUE(Eventually([&] { return n.OnlyPeer() != nullptr; }));
  auto p = n.OnlyPeer();
  auto hash = [](uint32_t i) {
    types::Hash h{};
    // The index makes each hash distinct; a repeat would not count towards the limit.
    base::StoreLE32(h.data(), i);
    h[31] = 0xEE;
    return h;
  };
  // Index 20,000 is the 20,001st entry and triggers the one drop, which takes indexes 0 to 9,999.
  for (uint32_t i = 0; i < 20'001; ++i) p->markKnown(hash(i));
  EXPECT_FALSE(p->knows(hash(0)));
  EXPECT_FALSE(p->knows(hash(9'999)));
  EXPECT_TRUE(p->knows(hash(10'000)));
  EXPECT_TRUE(p->knows(hash(20'000)));
}

TEST(Relay, MempoolBatches) {
  std::vector<types::Hash> ids(120'000);
  for (size_t i = 0; i < ids.size(); ++i) base::StoreLE64(ids[i].data(), i);
  auto batches = mempoolInv(ids);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(DecodeInv(batches[0])->size(), 50'000u);
  EXPECT_EQ(DecodeInv(batches[1])->size(), 50'000u);
  EXPECT_EQ(DecodeInv(batches[2])->size(), 20'000u);
  // 2 * 50,000 + 19,999 = 119,999, the index of the last id, so order is kept across batches.
  EXPECT_EQ((*DecodeInv(batches[2]))[19'999].Hash, ids.back());
}

}  // namespace
}  // namespace quarlex::p2p
