#include "node/wallet/codec.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/writer.h>

#include "internal/base/format.h"
#include "node/wallet/secret.h"

namespace quarlex::wallet {
namespace {

// Output into a string whose capacity the caller reserved, so that a
// wallet file holding the seed is not copied around by reallocation.
struct stringOut {
  using Ch = char;
  std::string* s;
  void Put(char c) { s->push_back(c); }
  void Flush() {}
};

using Value = rapidjson::Value;

base::Error typeError(std::string_view key, std::string_view want) {
  return base::Errorf("json: member %q must be %s", key, want);
}

base::Status getString(const Value& obj, const char* key, std::string& out) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd() || it->value.IsNull()) return base::Ok();
  if (!it->value.IsString()) return base::Fail(typeError(key, "a string"));
  out.assign(it->value.GetString(), it->value.GetStringLength());
  return base::Ok();
}

base::Status getInt(const Value& obj, const char* key, int64_t& out) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd() || it->value.IsNull()) return base::Ok();
  if (!it->value.IsInt64()) return base::Fail(typeError(key, "an integer"));
  out = it->value.GetInt64();
  return base::Ok();
}

base::Status getUint32(const Value& v, std::string_view key, uint32_t& out) {
  if (!v.IsUint()) return base::Fail(typeError(key, "an unsigned 32-bit integer"));
  out = v.GetUint();
  return base::Ok();
}

base::Status getBool(const Value& obj, const char* key, bool& out) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd() || it->value.IsNull()) return base::Ok();
  if (!it->value.IsBool()) return base::Fail(typeError(key, "a boolean"));
  out = it->value.GetBool();
  return base::Ok();
}

// Parses bytes in place inside a private copy that is wiped afterwards, so
// the seed's text does not stay behind in freed memory.
class insituDoc {
 public:
  explicit insituDoc(base::ByteView bytes) : buf_(bytes.begin(), bytes.end()) {
    buf_.push_back('\0');
    doc_.ParseInsitu(buf_.data());
  }
  ~insituDoc() { Wipe(buf_.data(), buf_.size()); }

  base::Status Check() const {
    if (doc_.HasParseError()) {
      return base::Fail(base::Sprintf("json: %s at offset %d",
                                      rapidjson::GetParseError_En(doc_.GetParseError()),
                                      static_cast<int64_t>(doc_.GetErrorOffset())));
    }
    return base::Ok();
  }
  const rapidjson::Document& Doc() const { return doc_; }

 private:
  std::vector<char> buf_;
  rapidjson::Document doc_;
};

}  // namespace

fileData::~fileData() {
  if (!seed.empty()) Wipe(seed.data(), seed.size());
}

std::string encodeFile(const fileData& d) {
  size_t reserve = 1024 + d.pubkeys.size() * 80 + d.change.size() * 16;
  for (const auto& [a, l] : d.labels) reserve += 16 + 2 * (a.size() + l.size()) * 6;
  std::string s;
  s.reserve(reserve);
  stringOut out{&s};
  rapidjson::PrettyWriter<stringOut> w(out);
  w.SetIndent(' ', 2);
  w.StartObject();
  w.Key("version");
  w.Int64(d.version);
  w.Key("network");
  w.String(d.network.data(), static_cast<rapidjson::SizeType>(d.network.size()));
  if (!d.crypted) {
    w.Key("seed");
    w.String(d.seed.data(), static_cast<rapidjson::SizeType>(d.seed.size()));
  } else {
    const cryptedSeed& c = *d.crypted;
    w.Key("crypted");
    w.StartObject();
    w.Key("kdf");
    w.String(c.kdf.data(), static_cast<rapidjson::SizeType>(c.kdf.size()));
    w.Key("cipher");
    w.String(c.cipher.data(), static_cast<rapidjson::SizeType>(c.cipher.size()));
    w.Key("n");
    w.Int64(c.n);
    w.Key("r");
    w.Int64(c.r);
    w.Key("p");
    w.Int64(c.p);
    w.Key("salt");
    w.String(c.salt.data(), static_cast<rapidjson::SizeType>(c.salt.size()));
    w.Key("nonce");
    w.String(c.nonce.data(), static_cast<rapidjson::SizeType>(c.nonce.size()));
    w.Key("ct");
    w.String(c.ct.data(), static_cast<rapidjson::SizeType>(c.ct.size()));
    w.EndObject();
  }
  w.Key("next");
  w.Uint(d.next);
  if (!d.pubkeys.empty()) {
    w.Key("pubkeys");
    w.StartArray();
    for (const std::string& p : d.pubkeys) {
      w.String(p.data(), static_cast<rapidjson::SizeType>(p.size()));
    }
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
      w.Key(a.data(), static_cast<rapidjson::SizeType>(a.size()));
      w.String(l.data(), static_cast<rapidjson::SizeType>(l.size()));
    }
    w.EndObject();
  }
  w.EndObject();
  return s;
}

base::Result<fileData> decodeFile(base::ByteView bytes) {
  insituDoc parsed(bytes);
  if (auto s = parsed.Check(); !s) return base::Fail(s.error());
  const rapidjson::Document& doc = parsed.Doc();
  fileData d;
  if (doc.IsNull()) return d;
  if (!doc.IsObject()) return base::Fail("json: the wallet file is not an object");
  if (auto s = getInt(doc, "version", d.version); !s) return base::Fail(s.error());
  if (auto s = getString(doc, "network", d.network); !s) return base::Fail(s.error());
  if (auto s = getString(doc, "seed", d.seed); !s) return base::Fail(s.error());
  if (auto it = doc.FindMember("crypted"); it != doc.MemberEnd() && !it->value.IsNull()) {
    const Value& c = it->value;
    if (!c.IsObject()) return base::Fail(typeError("crypted", "an object"));
    cryptedSeed rec;
    for (auto [key, field] : {std::pair{"kdf", &rec.kdf}, std::pair{"cipher", &rec.cipher},
                              std::pair{"salt", &rec.salt}, std::pair{"nonce", &rec.nonce},
                              std::pair{"ct", &rec.ct}}) {
      if (auto s = getString(c, key, *field); !s) return base::Fail(s.error());
    }
    for (auto [key, field] : {std::pair{"n", &rec.n}, std::pair{"r", &rec.r},
                              std::pair{"p", &rec.p}}) {
      if (auto s = getInt(c, key, *field); !s) return base::Fail(s.error());
    }
    d.crypted = std::move(rec);
  }
  if (auto it = doc.FindMember("next"); it != doc.MemberEnd() && !it->value.IsNull()) {
    if (auto s = getUint32(it->value, "next", d.next); !s) return base::Fail(s.error());
  }
  if (auto it = doc.FindMember("pubkeys"); it != doc.MemberEnd() && !it->value.IsNull()) {
    if (!it->value.IsArray()) return base::Fail(typeError("pubkeys", "an array of strings"));
    for (const Value& v : it->value.GetArray()) {
      if (!v.IsString()) return base::Fail(typeError("pubkeys", "an array of strings"));
      d.pubkeys.emplace_back(v.GetString(), v.GetStringLength());
    }
  }
  if (auto it = doc.FindMember("change"); it != doc.MemberEnd() && !it->value.IsNull()) {
    if (!it->value.IsArray()) return base::Fail(typeError("change", "an array of numbers"));
    for (const Value& v : it->value.GetArray()) {
      uint32_t c = 0;
      if (auto s = getUint32(v, "change", c); !s) return base::Fail(s.error());
      d.change.push_back(c);
    }
  }
  if (auto it = doc.FindMember("labels"); it != doc.MemberEnd() && !it->value.IsNull()) {
    if (!it->value.IsObject()) return base::Fail(typeError("labels", "an object"));
    for (const auto& m : it->value.GetObject()) {
      if (!m.value.IsString()) return base::Fail(typeError("labels", "an object of strings"));
      d.labels[std::string(m.name.GetString(), m.name.GetStringLength())] =
          std::string(m.value.GetString(), m.value.GetStringLength());
    }
  }
  return d;
}

std::string encodeRec(const histRec& r) {
  std::string s;
  s.reserve(64 + r.raw.size() + r.id.size() + r.b.size());
  stringOut out{&s};
  rapidjson::Writer<stringOut> w(out);
  auto str = [&](const char* key, const std::string& v) {
    if (v.empty()) return;
    w.Key(key);
    w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
  };
  auto num = [&](const char* key, int64_t v) {
    if (v == 0) return;
    w.Key(key);
    w.Int64(v);
  };
  w.StartObject();
  w.Key("k");
  w.String(r.k.data(), static_cast<rapidjson::SizeType>(r.k.size()));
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
  return s;
}

base::Result<histRec> decodeRec(base::ByteView bytes) {
  rapidjson::Document doc;
  doc.Parse(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (doc.HasParseError()) {
    return base::Fail(base::Sprintf("json: %s at offset %d",
                                    rapidjson::GetParseError_En(doc.GetParseError()),
                                    static_cast<int64_t>(doc.GetErrorOffset())));
  }
  histRec r;
  if (doc.IsNull()) return r;
  if (!doc.IsObject()) return base::Fail("json: the record is not an object");
  for (auto [key, field] : {std::pair{"k", &r.k}, std::pair{"id", &r.id},
                            std::pair{"raw", &r.raw}, std::pair{"b", &r.b}}) {
    if (auto s = getString(doc, key, *field); !s) return base::Fail(s.error());
  }
  for (auto [key, field] :
       {std::pair{"h", &r.h}, std::pair{"bt", &r.bt}, std::pair{"rt", &r.rt}}) {
    if (auto s = getInt(doc, key, *field); !s) return base::Fail(s.error());
  }
  if (auto s = getBool(doc, "me", r.me); !s) return base::Fail(s.error());
  return r;
}

}  // namespace quarlex::wallet
