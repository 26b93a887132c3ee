/*
 * Turns the wallet file and the history records into JSON text and back. The wallet file goes
 * through the general parser, and the strings left in the parsed document are overwritten because
 * they can hold the seed. A record is first tried with a strict reader that accepts just the
 * layout encodeRec writes, and whatever it declines goes to the general parser, so the two must be
 * kept in step for the quick path to be taken. Absent and null members leave a field's default,
 * while a wrong type is an error.
 */
#include "node/wallet/codec.h"

#include <charconv>
#include <cstring>

#include "internal/base/format.h"
#include "internal/json/json.h"
#include "node/wallet/secret.h"

namespace quarlex::wallet {
namespace {

using Value = json::Value;

// Gives the member's name and the wanted type but not the value found, so the text of a secret
// member doesn't get into the message.
base::Error typeError(std::string_view key, std::string_view want) {
  return base::Errorf("json: member %q must be %s", key, want);
}

// A member that is present and not null.
const Value* member(const Value& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  return v == nullptr || v->IsNull() ? nullptr : v;
}

// Takes the whole text or fails: 1.5 stops at the point and 1e3 at the e. Values outside T fail
// too, as does a minus sign when T is unsigned. On failure out may already hold the leading
// digits, so use it only on true.
template <class T>
bool readInteger(const Value& v, T& out) {
  if (!v.IsNumber()) return false;
  const std::string& t = v.Text();
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && end == t.data() + t.size();
}

// A missing or null member is a success that leaves out as it was, so the caller's default has to
// be in place beforehand.
base::Status getString(const Value& obj, std::string_view key, std::string& out) {
  const Value* v = member(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->IsString()) return base::Fail(typeError(key, "a string"));
  out = v->Text();
  return base::Ok();
}

base::Status getInt(const Value& obj, std::string_view key, int64_t& out) {
  const Value* v = member(obj, key);
  if (v == nullptr) return base::Ok();
  if (!readInteger(*v, out)) return base::Fail(typeError(key, "an integer"));
  return base::Ok();
}

// Gets the value itself rather than its object, so it serves array elements as well; a null
// element is a type error.
base::Status getUint32(const Value& v, std::string_view key, uint32_t& out) {
  if (!readInteger(v, out)) return base::Fail(typeError(key, "an unsigned 32-bit integer"));
  return base::Ok();
}

base::Status getBool(const Value& obj, std::string_view key, bool& out) {
  const Value* v = member(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->IsBool()) return base::Fail(typeError(key, "a boolean"));
  out = v->Bool();
  return base::Ok();
}

// Overwrites the heap buffer of a string the parser kept (the seed's text
// and the file's source) before the document lets it go.
void wipeText(std::string_view s) {
  if (!s.empty()) Wipe(const_cast<char*>(s.data()), s.size());
}

// Recurses through arrays and objects, so string values are overwritten wherever they are nested.
// Nothing may read the tree's strings afterwards.
void wipeAll(const Value& v) {
  if (v.IsString()) wipeText(v.Text());
  for (const Value& i : v.Items()) wipeAll(i);
  for (const Value::Entry& e : v.Members()) wipeAll(e.value);
}

}  // namespace

// Covers this object's own copy of the seed text; the parser's copies are handled in decodeFile.
fileData::~fileData() {
  if (!seed.empty()) Wipe(seed.data(), seed.size());
}

std::string encodeFile(const fileData& d) {
  size_t reserve = 1024 + d.pubkeys.size() * 80 + d.change.size() * 16;
  for (const auto& [a, l] : d.labels) reserve += 16 + (a.size() + l.size()) * 6;
  json::Writer w(reserve);
  w.StartObject();
  w.Key("version");
  w.Int(d.version);
  w.Key("network");
  w.String(d.network);
  // Just one form of the seed is written: with crypted set, a plain seed still held in d stays out
  // of the file.
  if (!d.crypted) {
    w.Key("seed");
    w.String(d.seed);
  } else {
    const cryptedSeed& c = *d.crypted;
    w.Key("crypted");
    w.StartObject();
    w.Key("kdf");
    w.String(c.kdf);
    w.Key("cipher");
    w.String(c.cipher);
    w.Key("n");
    w.Int(c.n);
    w.Key("r");
    w.Int(c.r);
    w.Key("p");
    w.Int(c.p);
    w.Key("salt");
    w.String(c.salt);
    w.Key("nonce");
    w.String(c.nonce);
    w.Key("ct");
    w.String(c.ct);
    w.EndObject();
  }
  w.Key("next");
  w.Uint(d.next);
  // Empty lists are left out here and below; decodeFileInto reads a missing list as empty, so they
  // survive the round trip.
  if (!d.pubkeys.empty()) {
    w.Key("pubkeys");
    w.StartArray();
    for (const std::string& p : d.pubkeys) w.String(p);
    w.EndArray();
  }
  if (!d.change.empty()) {
    w.Key("change");
    w.StartArray();
    for (uint32_t c : d.change) w.Uint(c);
    w.EndArray();
  }
  if (!d.labels.empty()) {
    w.Key("labels");
    w.StartObject();
    for (const auto& [a, l] : d.labels) {
      w.Key(a);
      w.String(l);
    }
    w.EndObject();
  }
  w.EndObject();
  std::string compact = w.Take();
  auto pretty = json::Indent(compact);
  // Done before the result is checked, so the compact text is wiped on failure too. Without
  // crypted, the returned text still contains the seed, and wiping that copy falls to the caller.
  Wipe(compact.data(), compact.size());
  if (!pretty) base::Panic("wallet: the wallet file's JSON does not re-indent");
  return std::move(*pretty);
}

namespace {

// Fills d member by member and stops at the first error, leaving it half filled. Lists are
// appended to, so d must be new. Unknown members are ignored, and a null document gives the
// defaults.
base::Status decodeFileInto(const Value& doc, fileData& d) {
  if (doc.IsNull()) return base::Ok();
  if (!doc.IsObject()) return base::Fail("json: the wallet file is not an object");
  if (auto s = getInt(doc, "version", d.version); !s) return s;
  if (auto s = getString(doc, "network", d.network); !s) return s;
  if (auto s = getString(doc, "seed", d.seed); !s) return s;
  if (const Value* c = member(doc, "crypted")) {
    if (!c->IsObject()) return base::Fail(typeError("crypted", "an object"));
    // Gathered apart and moved into d once its members have been read, so an error can't leave
    // d.crypted half filled.
    cryptedSeed rec;
    for (auto [key, field] : {std::pair{"kdf", &rec.kdf}, std::pair{"cipher", &rec.cipher},
                              std::pair{"salt", &rec.salt}, std::pair{"nonce", &rec.nonce},
                              std::pair{"ct", &rec.ct}}) {
      if (auto s = getString(*c, key, *field); !s) return s;
    }
    for (auto [key, field] :
         {std::pair{"n", &rec.n}, std::pair{"r", &rec.r}, std::pair{"p", &rec.p}}) {
      if (auto s = getInt(*c, key, *field); !s) return s;
    }
    d.crypted = std::move(rec);
  }
  if (const Value* v = member(doc, "next")) {
    if (auto s = getUint32(*v, "next", d.next); !s) return s;
  }
  if (const Value* v = member(doc, "pubkeys")) {
    if (!v->IsArray()) return base::Fail(typeError("pubkeys", "an array of strings"));
    for (const Value& p : v->Items()) {
      if (!p.IsString()) return base::Fail(typeError("pubkeys", "an array of strings"));
      d.pubkeys.push_back(p.Text());
    }
  }
  if (const Value* v = member(doc, "change")) {
    if (!v->IsArray()) return base::Fail(typeError("change", "an array of numbers"));
    for (const Value& c : v->Items()) {
      uint32_t x = 0;
      if (auto s = getUint32(c, "change", x); !s) return s;
      d.change.push_back(x);
    }
  }
  if (const Value* v = member(doc, "labels")) {
    if (!v->IsObject()) return base::Fail(typeError("labels", "an object"));
    for (const Value::Entry& m : v->Members()) {
      // A null label counts as no label instead of an error.
      if (m.value.IsNull()) continue;
      if (!m.value.IsString()) return base::Fail(typeError("labels", "an object of strings"));
      d.labels[m.key] = m.value.Text();
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<fileData> decodeFile(base::ByteView bytes) {
  auto doc = json::Parse(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!doc) return base::Fail(doc.error());
  fileData d;
  base::Status s = decodeFileInto(doc->Root(), d);
  // Runs before s is looked at, so a failed decode wipes as well. It must follow the decoding,
  // which copies the strings it keeps into d.
  wipeAll(doc->Root());
  wipeText(doc->Source());
  if (!s) return base::Fail(s.error());
  return d;
}

std::string encodeRec(const histRec& r) {
  json::Writer w(64 + r.raw.size() + r.id.size() + r.b.size());
  auto str = [&](const char* key, const std::string& v) {
    if (v.empty()) return;
    w.Key(key);
    w.String(v);
  };
  auto num = [&](const char* key, int64_t v) {
    if (v == 0) return;
    w.Key(key);
    w.Int(v);
  };
  // The order of members is the one fastRec expects. Empty, zero and false members are dropped:
  // with k "x", h 7 and nothing else set, the record is {"k":"x","h":7}.
  w.StartObject();
  w.Key("k");
  w.String(r.k);
  str("id", r.id);
  str("raw", r.raw);
  str("b", r.b);
  num("h", r.h);
  num("bt", r.bt);
  num("rt", r.rt);
  if (r.me) {
    w.Key("me");
    w.Bool(true);
  }
  w.EndObject();
  return w.Take();
}

namespace {

// The records this wallet writes, read without building a JSON tree: keys
// in the written order, compact, strings without escapes. Anything else
// goes through the general parser, which gives the same result.
class fastRec {
 public:
  explicit fastRec(std::string_view s) : s_(s) {}

  // Each Key call either consumes its key or leaves the position alone. Optional members may
  // therefore be missing, but one that is unknown or out of order stays unread and makes the
  // closing brace test fail. r may be partly filled when the result is false.
  bool Read(histRecView& r) {
    if (!Lit("{\"k\":") || !View(r.k)) return false;
    // "id" is never read: skipped.
    if (Key("id")) {
      std::string_view skipped;
      if (!View(skipped)) return false;
    }
    // The transaction's text is checked digit by digit when it is decoded
    // (a backslash or any other non-hex byte fails there, and the general
    // parser takes the record), so here only its end is looked for.
    if (Key("raw") && !HexView(r.raw)) return false;
    if (Key("b") && !View(r.b)) return false;
    if (Key("h") && !Int(r.h)) return false;
    if (Key("bt") && !Int(r.bt)) return false;
    if (Key("rt") && !Int(r.rt)) return false;
    if (Key("me")) {
      if (!Lit("true")) return false;
      r.me = true;
    }
    // Trailing bytes, even a newline, send the record to the general parser.
    return Lit("}") && pos_ == s_.size();
  }

 private:
  bool Lit(std::string_view t) {
    // pos_ never passes the end of s_, so substr can't throw, and a rest that is too short simply
    // compares unequal.
    if (s_.substr(pos_, t.size()) != t) return false;
    pos_ += t.size();
    return true;
  }
  // ,"name": when it comes next.
  bool Key(std::string_view name) {
    const size_t n = name.size();
    // The 4 counts a comma, two quotes and a colon: ,"raw": takes 7 bytes. Testing the length
    // first keeps the indexing that follows in bounds.
    if (s_.size() - pos_ < n + 4 || s_[pos_] != ',' || s_[pos_ + 1] != '"' ||
        s_.substr(pos_ + 2, n) != name || s_[pos_ + 2 + n] != '"' || s_[pos_ + 3 + n] != ':') {
      return false;
    }
    pos_ += n + 4;
    return true;
  }
  bool HexView(std::string_view& out) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    const size_t start = ++pos_;
    // If the opening quote was the last byte, the search covers zero bytes and returns null.
    const void* q = std::memchr(s_.data() + start, '"', s_.size() - start);
    if (q == nullptr) return false;
    pos_ = static_cast<size_t>(static_cast<const char*>(q) - s_.data());
    out = s_.substr(start, pos_ - start);
    ++pos_;
    return true;
  }
  bool View(std::string_view& out) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    const size_t start = ++pos_;
    while (pos_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        out = s_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      // Escapes would need decoding, and control or non-ASCII bytes further checks, so such
      // strings are left to the general parser.
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++pos_;
    }
    return false;
  }
  bool Int(int64_t& out) {
    const size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    const size_t digits = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    const size_t n = pos_ - digits;
    // Eighteen digits always fit in int64_t; longer numbers go to the general parser. 0 is taken
    // but 07 is not, as JSON allows no leading zeros.
    if (n == 0 || n > 18 || (n > 1 && s_[digits] == '0')) return false;
    auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + pos_, out);
    return ec == std::errc() && end == s_.data() + pos_;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

bool decodeRecFast(base::ByteView bytes, histRecView& out) {
  // Clears what an earlier call left. On success the texts in out point into bytes, which must
  // outlive them. False means only that the layout is not the expected one, not that the record is
  // bad.
  out = histRecView{};
  return fastRec(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
      .Read(out);
}

base::Result<histRec> decodeRec(base::ByteView bytes) {
  {
    histRecView v;
    if (decodeRecFast(bytes, v)) {
      // Copies the views, so the result doesn't depend on bytes. r.id isn't filled on this path,
      // unlike in decodeRecJSON.
      histRec r;
      r.k = v.k;
      r.raw = v.raw;
      r.b = v.b;
      r.h = v.h;
      r.bt = v.bt;
      r.rt = v.rt;
      r.me = v.me;
      return r;
    }
  }
  return decodeRecJSON(bytes);
}

// Takes members in any order, with escapes and spacing, and ignores unknown ones. A null document
// gives a record of defaults.
base::Result<histRec> decodeRecJSON(base::ByteView bytes) {
  auto doc = json::Parse(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!doc) return base::Fail(doc.error());
  const Value& v = doc->Root();
  histRec r;
  if (v.IsNull()) return r;
  if (!v.IsObject()) return base::Fail("json: the record is not an object");
  for (auto [key, field] : {std::pair{"k", &r.k}, std::pair{"id", &r.id},
                            std::pair{"raw", &r.raw}, std::pair{"b", &r.b}}) {
    if (auto s = getString(v, key, *field); !s) return base::Fail(s.error());
  }
  for (auto [key, field] :
       {std::pair{"h", &r.h}, std::pair{"bt", &r.bt}, std::pair{"rt", &r.rt}}) {
    if (auto s = getInt(v, key, *field); !s) return base::Fail(s.error());
  }
  if (auto s = getBool(v, "me", r.me); !s) return base::Fail(s.error());
  return r;
}

}  // namespace quarlex::wallet
