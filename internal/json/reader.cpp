// Parsing through RapidJSON's iterative SAX reader into the facade's tree.

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/json/json.h"

namespace quarlex::json {

namespace {

constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Counts nesting only: for Valid.
struct DepthHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DepthHandler> {
  int depth = 0;
  bool Default() { return true; }
  bool StartObject() { return ++depth <= kMaxDepth; }
  bool EndObject(rapidjson::SizeType) { --depth; return true; }
  bool StartArray() { return ++depth <= kMaxDepth; }
  bool EndArray(rapidjson::SizeType) { --depth; return true; }
};

bool OnlySpaceFrom(std::string_view text, size_t pos) {
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  return pos == text.size();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the JSON number literal at text[p] (RFC 8259 grammar:
// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?), or 0 when the
// text there is not one. Sets exp when the literal has an exponent.
size_t NumberLength(std::string_view text, size_t p, bool& exp) {
  const size_t begin = p, n = text.size();
  exp = false;
  if (p < n && text[p] == '-') ++p;
  if (p >= n || !IsDigit(text[p])) return 0;
  if (text[p] == '0') {
    ++p;
  } else {
    while (p < n && IsDigit(text[p])) ++p;
  }
  if (p < n && text[p] == '.') {
    ++p;
    if (p >= n || !IsDigit(text[p])) return 0;
    while (p < n && IsDigit(text[p])) ++p;
  }
  if (p < n && (text[p] == 'e' || text[p] == 'E')) {
    ++p;
    if (p < n && (text[p] == '+' || text[p] == '-')) ++p;
    if (p >= n || !IsDigit(text[p])) return 0;
    while (p < n && IsDigit(text[p])) ++p;
    exp = true;
  }
  return p - begin;
}

// RapidJSON keeps numbers as text but still refuses a literal whose value is
// beyond the double range (1e400, a 400-digit integer). Every number literal
// that it might refuse, one with an exponent or longer than 300 bytes, is
// replaced here by "0." and zeros of the same length: the reader then sees
// the same structure at the same offsets, and the handlers take each
// literal's text from the original source. Invalid literals stay as they are,
// so RapidJSON reports them. Strings are skipped (a backslash escapes the
// byte after it). Returns no text when nothing needed replacing.
std::optional<std::string> TameNumbers(std::string_view text) {
  std::optional<std::string> out;
  const size_t n = text.size();
  size_t p = 0;
  while (p < n) {
    const char c = text[p];
    if (c == '"') {
      for (++p; p < n && text[p] != '"'; ++p) {
        if (text[p] == '\\') ++p;
      }
      ++p;
      continue;
    }
    if (c != '-' && !IsDigit(c)) {
      ++p;
      continue;
    }
    bool exp = false;
    const size_t len = NumberLength(text, p, exp);
    if (len == 0) {
      ++p;
      continue;
    }
    // A letter e right after a literal with an exponent is an error that the
    // replacement would hide by taking it as its own exponent.
    const bool eAfter = p + len < n && (text[p + len] == 'e' || text[p + len] == 'E');
    if ((exp || len > 300) && !eAfter) {
      if (!out) out.emplace(text);
      (*out)[p] = '0';
      (*out)[p + 1] = '.';
      std::fill(out->begin() + static_cast<std::ptrdiff_t>(p + 2),
                out->begin() + static_cast<std::ptrdiff_t>(p + len), '0');
    }
    p += len;
  }
  return out;
}

}  // namespace

// Builds the tree; knows each value's slice from the stream position.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  Builder(std::string_view src, rapidjson::MemoryStream& is) : src_(src), is_(is) {}

  Value root;

  bool Null() { return Scalar(Kind::Null); }
  bool Bool(bool b) {
    Value* v = Place(Kind::Bool, ScalarStart());
    v->bool_ = b;
    return Close(v);
  }
  // The literal comes from the original source: the reader may have read a
  // stand-in (TameNumbers).
  bool RawNumber(const char*, rapidjson::SizeType, bool) {
    Value* v = Place(Kind::Number, ScalarStart());
    bool ok = Close(v);
    v->text_.assign(v->raw_);
    return ok;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    Value* v = Place(Kind::String, ScalarStart());
    v->text_.assign(s, n);
    return Close(v);
  }
  bool StartObject() { return Open(Kind::Object); }
  bool StartArray() { return Open(Kind::Array); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    key_.assign(s, n);
    last_ = is_.Tell();
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return End(); }
  bool EndArray(rapidjson::SizeType) { return End(); }

 private:
  // Between the end of the previous token and a scalar there are only blanks,
  // commas and colons.
  size_t ScalarStart() const {
    size_t p = last_;
    while (p < src_.size() && (IsSpace(src_[p]) || src_[p] == ',' || src_[p] == ':')) ++p;
    return p;
  }
  Value* Place(Kind k, size_t start) {
    Value* v;
    if (stack_.empty()) {
      v = &root;
    } else {
      Value* parent = stack_.back();
      if (parent->kind_ == Kind::Array) {
        v = &parent->items_.emplace_back();
      } else {
        auto& e = parent->members_.emplace_back();
        e.key = std::move(key_);
        key_.clear();
        v = &e.value;
      }
    }
    v->kind_ = k;
    start_ = start;
    v->raw_ = std::string_view(src_.data() + start, 0);
    return v;
  }
  bool Scalar(Kind k) { return Close(Place(k, ScalarStart())); }
  bool Close(Value* v) {
    last_ = is_.Tell();
    v->raw_ = src_.substr(start_, last_ - start_);
    return true;
  }
  bool Open(Kind k) {
    if (stack_.size() >= static_cast<size_t>(kMaxDepth)) return false;
    // The iterative reader calls the handler before it takes the bracket.
    Value* v = Place(k, is_.Tell());
    stack_.push_back(v);
    last_ = is_.Tell() + 1;
    return true;
  }
  bool End() {
    Value* v = stack_.back();
    stack_.pop_back();
    last_ = is_.Tell() + 1;
    size_t begin = static_cast<size_t>(v->raw_.data() - src_.data());
    v->raw_ = src_.substr(begin, last_ - begin);
    return true;
  }

  std::string_view src_;
  rapidjson::MemoryStream& is_;
  std::vector<Value*> stack_;
  std::string key_;
  size_t last_ = 0;
  size_t start_ = 0;
};

const Value* Value::Find(std::string_view key) const {
  for (size_t i = members_.size(); i-- > 0;) {
    if (members_[i].key == key) return &members_[i].value;
  }
  return nullptr;
}

const Value* Value::FindFold(std::string_view key) const {
  for (size_t i = members_.size(); i-- > 0;) {
    if (!members_[i].value.IsNull() && base::EqualFold(members_[i].key, key)) return &members_[i].value;
  }
  return nullptr;
}

base::Result<Document> Parse(std::string_view text) {
  auto src = std::make_shared<std::string>(text);
  auto root = std::make_shared<Value>();
  {
    const std::optional<std::string> tamed = TameNumbers(*src);
    const std::string& input = tamed ? *tamed : *src;
    rapidjson::MemoryStream is(input.data(), input.size());
    Builder b(*src, is);
    rapidjson::Reader reader;
    rapidjson::ParseResult r;
    try {
      r = reader.Parse<kFlags>(is, b);
    } catch (const std::exception& e) {
      return base::Fail(base::Sprintf("json: %s", e.what()));
    }
    if (!r) {
      if (r.Code() == rapidjson::kParseErrorTermination) {
        return base::Fail(base::Sprintf("json: nesting deeper than %d at offset %d", kMaxDepth,
                                        static_cast<int64_t>(r.Offset())));
      }
      return base::Fail(base::Sprintf("json: %s at offset %d", rapidjson::GetParseError_En(r.Code()),
                                      static_cast<int64_t>(r.Offset())));
    }
    if (!OnlySpaceFrom(*src, is.Tell())) {
      return base::Fail(base::Sprintf("json: unexpected data after the value at offset %d",
                                      static_cast<int64_t>(is.Tell())));
    }
    *root = std::move(b.root);
  }
  Document d;
  d.src_ = std::move(src);
  d.root_ = std::move(root);
  return d;
}

namespace {

// Re-indents while RapidJSON reads: scalars are copied from the source
// byte for byte (their slice found from the stream position), structure is
// written with two blanks per level. An empty container is closed on the
// same line.
class Indenter : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Indenter> {
 public:
  Indenter(std::string_view src, rapidjson::MemoryStream& is, std::string& out) : src_(src), is_(is), out_(out) {}

  bool Null() { return Scalar(); }
  bool Bool(bool) { return Scalar(); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return Scalar(); }
  bool String(const char*, rapidjson::SizeType, bool) { return Scalar(); }
  bool Key(const char*, rapidjson::SizeType, bool) {
    if (!Scalar()) return false;
    out_.append(": ", 2);
    afterKey_ = true;
    return true;
  }
  bool StartObject() { return Open('{'); }
  bool StartArray() { return Open('['); }
  bool EndObject(rapidjson::SizeType) { return Close('}'); }
  bool EndArray(rapidjson::SizeType) { return Close(']'); }

 private:
  void BeforeValue() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (depth_ == 0) return;
    if (!firstInLevel_) out_.push_back(',');
    firstInLevel_ = false;
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth_) * 2, ' ');
  }
  bool Scalar() {
    BeforeValue();
    size_t p = last_;
    while (p < src_.size() && (IsSpace(src_[p]) || src_[p] == ',' || src_[p] == ':')) ++p;
    last_ = is_.Tell();
    out_.append(src_.data() + p, last_ - p);
    return true;
  }
  bool Open(char c) {
    if (depth_ >= kMaxDepth) return false;
    BeforeValue();
    out_.push_back(c);
    ++depth_;
    firstInLevel_ = true;
    last_ = is_.Tell() + 1;  // the reader takes the bracket after this call
    return true;
  }
  bool Close(char c) {
    --depth_;
    if (!firstInLevel_) {
      out_.push_back('\n');
      out_.append(static_cast<size_t>(depth_) * 2, ' ');
    }
    out_.push_back(c);
    firstInLevel_ = false;
    last_ = is_.Tell() + 1;
    return true;
  }

  std::string_view src_;
  rapidjson::MemoryStream& is_;
  std::string& out_;
  size_t last_ = 0;
  int depth_ = 0;
  bool firstInLevel_ = true;
  bool afterKey_ = false;
};

}  // namespace

base::Result<std::string> Indent(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2 + 16);
  const std::optional<std::string> tamed = TameNumbers(text);
  const std::string_view input = tamed ? std::string_view(*tamed) : text;
  rapidjson::MemoryStream is(input.data(), input.size());
  Indenter h(text, is, out);
  rapidjson::Reader reader;
  rapidjson::ParseResult r = reader.Parse<kFlags>(is, h);
  if (!r || !OnlySpaceFrom(text, is.Tell())) return base::Fail("json: invalid JSON text");
  return out;
}

bool Valid(std::string_view text) {
  const std::optional<std::string> tamed = TameNumbers(text);
  const std::string_view input = tamed ? std::string_view(*tamed) : text;
  rapidjson::MemoryStream is(input.data(), input.size());
  DepthHandler h;
  rapidjson::Reader reader;
  rapidjson::ParseResult r = reader.Parse<kFlags>(is, h);
  return r && OnlySpaceFrom(text, is.Tell());
}

}  // namespace quarlex::json
