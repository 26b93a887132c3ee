#include "node/wallet/history.h"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <system_error>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/hex.h"
#include "node/wallet/codec.h"
#include "node/wallet/wallet.h"

namespace quarlex::wallet {
namespace {

const base::Error ErrHistoryClosed = base::Error::Fixed("wallet: history log is closed");

uint32_t crcOf(const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(::crc32(0L, p, static_cast<uInt>(n)));
}

// Hexadecimal of either case into out (reused between calls); false on an
// odd length or a non-hex digit.
bool hexInto(std::string_view text, base::Bytes& out) {
  static const auto table = [] {
    std::array<int8_t, 256> t;
    t.fill(-1);
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(i);
    for (int i = 0; i < 6; ++i) {
      t['a' + i] = static_cast<int8_t>(10 + i);
      t['A' + i] = static_cast<int8_t>(10 + i);
    }
    return t;
  }();
  if (text.size() % 2 != 0) return false;
  out.resize(text.size() / 2);
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  int bad = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = table[p[2 * i]];
    const int lo = table[p[2 * i + 1]];
    bad |= hi | lo;
    out[i] = static_cast<uint8_t>((hi << 4) | (lo & 0xF));
  }
  return bad >= 0;
}

void appendFrame(base::Bytes& buf, const histRec& r) {
  const std::string payload = encodeRec(r);
  const size_t at = buf.size();
  buf.resize(at + 8 + payload.size());
  const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
  base::StoreLE32(buf.data() + at, static_cast<uint32_t>(payload.size()));
  base::StoreLE32(buf.data() + at + 4, crcOf(p, payload.size()));
  std::copy(p, p + payload.size(), buf.begin() + static_cast<std::ptrdiff_t>(at + 8));
}

}  // namespace

namespace {

// One record decoded off the log, not yet applied.
struct parsedRec {
  enum class Kind { Tx, Tip, Bad } kind = Kind::Bad;
  wtx w;                  // Kind::Tx
  types::Hash tip{};      // Kind::Tip
  int64_t tipH = 0;       // Kind::Tip
  std::string why;        // Kind::Bad
};

}  // namespace

// Decodes a record's parts into a parsed record.
static parsedRec parseParts(std::string_view k, std::string_view rawHex, std::string_view b,
                            int64_t height, int64_t bt, int64_t rt, bool me) {
  parsedRec out;
  if (k == "tx") {
    thread_local base::Bytes raw;
    if (!hexInto(rawHex, raw)) {
      out.why = "bad raw transaction: not hexadecimal";
      return out;
    }
    base::Reader rd(raw);
    auto tx = types::DeserializeTx(rd);
    if (!tx) {
      out.why = base::Errorf("bad raw transaction: %w", tx.error()).Message();
      return out;
    }
    auto block = history::decodeHash(b);
    if (!block) {
      out.why = "bad block hash";
      return out;
    }
    // The id is the hash of the transaction's own form: the bytes read, when
    // they are that form (a non-minimal length prefix makes them longer).
    if (tx->SerializeSize() == rd.Pos()) {
      out.w.id = types::DoubleSHA256(base::ByteView(raw.data(), rd.Pos()));
    } else {
      out.w.id = tx->TxID();
    }
    out.w.tx = std::make_shared<const types::Tx>(std::move(*tx));
    out.w.block = *block;
    out.w.height = height;
    out.w.blockTime = bt;
    out.w.received = rt;
    out.w.fromMe = me;
    out.kind = parsedRec::Kind::Tx;
    return out;
  }
  if (k == "tip") {
    auto block = history::decodeHash(b);
    if (!block) {
      out.why = "bad block hash";
      return out;
    }
    out.tip = *block;
    out.tipH = height;
    out.kind = parsedRec::Kind::Tip;
    return out;
  }
  out.why = base::Errorf("unknown record kind %q", k).Message();
  return out;
}

// Decodes one payload: the quick reader for the form this wallet writes,
// the general parser for any other (or one the quick reader let through
// with escapes in it).
static parsedRec parsePayload(base::ByteView payload) {
  histRecView v;
  if (decodeRecFast(payload, v)) {
    parsedRec r = parseParts(v.k, v.raw, v.b, v.h, v.bt, v.rt, v.me);
    if (r.kind != parsedRec::Kind::Bad) return r;
  }
  auto rec = decodeRecJSON(payload);
  if (!rec) {
    parsedRec bad;
    bad.why = rec.error().Message();
    return bad;
  }
  return parseParts(rec->k, rec->raw, rec->b, rec->h, rec->bt, rec->rt, rec->me);
}

base::Result<history> history::openHistory(const std::string& path, chain::Logger* log) {
  history h;
  h.path_ = path;
  auto f = store::File::Open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (!f) return base::Fail(f.error());
  h.f_ = std::move(*f);
  auto size = h.f_.Size();
  if (!size) return base::Fail(size.error());
  // Read whole into a buffer that is not zeroed first: it may be large.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[*size]);
  const std::span<uint8_t> data(buf.get(), *size);
  if (auto s = h.f_.ReadAt(data, 0); !s) return base::Fail(s.error());

  // The frames by their lengths alone; their checks and decoding then run
  // on the machine's cores, and the records apply in file order.
  std::vector<uint64_t> offs;
  offs.reserve(data.size() / 256);
  uint64_t end = 0;
  while (data.size() - end >= 8) {
    const uint32_t len = base::LoadLE32(data.data() + end);
    if (len > MaxHistRecord || end + 8 + len > data.size()) break;
    offs.push_back(end);
    end += 8 + len;
  }
  const size_t n = offs.size();
  std::vector<parsedRec> parsed(n);
  std::vector<uint8_t> good(n, 0);
  auto work = [&](size_t j) {
    const uint8_t* frame = data.data() + offs[j];
    const uint32_t len = base::LoadLE32(frame);
    if (crcOf(frame + 8, len) != base::LoadLE32(frame + 4)) return;
    good[j] = 1;
    parsed[j] = parsePayload(base::ByteView(frame + 8, len));
  };
  {
    constexpr size_t perThread = 2048;
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t workers = std::max<size_t>(1, std::min(cores, (n + perThread - 1) / perThread));
    // Contiguous shares: a torn tail is a few records at the end.
    auto share = [&](size_t w) {
      const size_t from = n * w / workers;
      const size_t to = n * (w + 1) / workers;
      for (size_t j = from; j < to; ++j) work(j);
    };
    std::vector<std::thread> threads;
    size_t w = 1;
    try {
      for (; w < workers; ++w) threads.emplace_back(share, w);
    } catch (const std::system_error&) {
      // No more threads to be had: the shares left run here.
    }
    share(0);
    for (; w < workers; ++w) share(w);
    for (std::thread& t : threads) t.join();
  }

  h.txs.reserve(n);
  uint64_t off = 0;
  for (size_t j = 0; j < n; ++j) {
    if (!good[j]) break;
    parsedRec& r = parsed[j];
    // A well-framed record that this build cannot take is skipped, not cut:
    // the records after it (own payments, their marks) would be lost for
    // good.
    switch (r.kind) {
      case parsedRec::Kind::Tx: {
        const types::Hash id = r.w.id;
        h.txs.insert_or_assign(id, std::move(r.w));
        break;
      }
      case parsedRec::Kind::Tip:
        h.tip = r.tip;
        h.tipH = r.tipH;
        break;
      case parsedRec::Kind::Bad:
        if (log != nullptr) log->Printf("wallet: skipped history record at offset %d: %s", offs[j], r.why);
        break;
    }
    ++h.nrec;
    off = offs[j] + 8 + base::LoadLE32(data.data() + offs[j]);
  }
  if (off < data.size()) {
    if (auto s = h.f_.Truncate(off); !s) return base::Fail(s.error());
  }
  h.end_ = off;
  if (h.nrec > 2 * static_cast<int64_t>(h.txs.size()) + 1002) {
    if (auto s = h.compact(); !s) return base::Fail(s.error());
  }
  return h;
}

std::optional<types::Hash> history::decodeHash(std::string_view text) {
  types::Hash h{};
  if (text.empty()) return h;
  if (text.size() != 64) return std::nullopt;
  thread_local base::Bytes b;
  if (!hexInto(text, b)) return std::nullopt;
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

base::Status history::apply(const histRec& r) {
  return applyParts(r.k, r.raw, r.b, r.h, r.bt, r.rt, r.me);
}

base::Status history::applyParts(std::string_view k, std::string_view rawHex, std::string_view b,
                                 int64_t height, int64_t bt, int64_t rt, bool me) {
  parsedRec r = parseParts(k, rawHex, b, height, bt, rt, me);
  switch (r.kind) {
    case parsedRec::Kind::Tx: {
      const types::Hash id = r.w.id;
      txs.insert_or_assign(id, std::move(r.w));
      return base::Ok();
    }
    case parsedRec::Kind::Tip:
      tip = r.tip;
      tipH = r.tipH;
      return base::Ok();
    case parsedRec::Kind::Bad:
      break;
  }
  return base::Fail(r.why);
}

histRec history::rec(const wtx& w) const {
  histRec r;
  r.k = "tx";
  r.id = w.id.String();
  r.raw = base::HexEncode(w.tx->Bytes());
  if (!w.block.IsZero()) r.b = base::HexEncode(w.block);
  r.h = w.height;
  r.bt = w.blockTime;
  r.rt = w.received;
  r.me = w.fromMe;
  return r;
}

histRec history::tipRec() const {
  histRec r;
  r.k = "tip";
  r.b = base::HexEncode(tip);
  r.h = tipH;
  return r;
}

base::Bytes history::frame(const histRec& r) {
  base::Bytes buf;
  appendFrame(buf, r);
  return buf;
}

base::Status history::write(const std::vector<histRec>& records, bool sync) {
  if (!f_.IsOpen()) return base::Fail(ErrHistoryClosed);
  if (records.empty()) return base::Ok();
  base::Bytes buf;
  for (const histRec& r : records) appendFrame(buf, r);
  if (auto s = f_.WriteAt(buf, end_); !s) {
    // Cut a torn append back off, so later appends do not land behind it
    // (the next open would cut them all away).
    (void)f_.Truncate(end_);
    return s;
  }
  end_ += buf.size();
  nrec += static_cast<int64_t>(records.size());
  if (sync) return f_.Sync();
  return base::Ok();
}

std::vector<const wtx*> history::sorted() const {
  std::vector<const wtx*> out;
  out.reserve(txs.size());
  for (const auto& [id, w] : txs) out.push_back(&w);
  std::sort(out.begin(), out.end(), [](const wtx* a, const wtx* b) {
    if (a->confirmed() != b->confirmed()) return a->confirmed();
    if (a->confirmed() && a->height != b->height) return a->height < b->height;
    if (a->received != b->received) return a->received < b->received;
    return static_cast<const std::array<uint8_t, 32>&>(a->id) <
           static_cast<const std::array<uint8_t, 32>&>(b->id);
  });
  return out;
}

base::Status history::reopen() {
  auto f = store::File::Open(path_, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (!f) return base::Fail(f.error());
  f_ = std::move(*f);
  auto size = f_.Size();
  if (!size) return base::Fail(size.error());
  end_ = *size;
  return base::Ok();
}

base::Status history::compact() {
  base::Bytes buf;
  for (const wtx* w : sorted()) appendFrame(buf, rec(*w));
  appendFrame(buf, tipRec());
  // The open descriptor keeps the old log until the new one has replaced it.
  if (auto s = store::WriteFileAtomic(path_, buf); !s) return s;
  if (auto s = f_.Close(); !s) return s;
  if (auto s = reopen(); !s) return s;
  nrec = static_cast<int64_t>(txs.size()) + 1;
  return base::Ok();
}

base::Status history::close() {
  if (!f_.IsOpen()) return base::Ok();
  std::vector<base::Error> errs;
  if (auto s = f_.Sync(); !s) errs.push_back(s.error());
  if (auto s = f_.Close(); !s) errs.push_back(s.error());
  return store::JoinErrors(errs);
}

}  // namespace quarlex::wallet
