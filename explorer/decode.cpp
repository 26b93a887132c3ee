#include "explorer/decode.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "internal/base/format.h"

namespace quarlex::explorer {

namespace {

const char* kindName(json::Kind k) {
  switch (k) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "boolean";
    case json::Kind::Number: return "number";
    case json::Kind::String: return "string";
    case json::Kind::Array: return "array";
    case json::Kind::Object: return "object";
  }
  return "value";
}

base::Error want(const char* what, const json::Value& v) {
  return base::Error::New(base::Sprintf("want %s, got %s", what, kindName(v.kind())));
}

template <class T>
base::Status integer(const json::Value& v, T& out) {
  if (v.IsNull()) {
    out = 0;
    return base::Ok();
  }
  if (!v.IsNumber()) return base::Fail(want("an integer", v));
  const std::string& t = v.Text();
  T val{};
  auto r = std::from_chars(t.data(), t.data() + t.size(), val);
  if (r.ec == std::errc::result_out_of_range)
    return base::Fail(base::Sprintf("number %s out of range", t));
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    // A literal such as "-1" for an unsigned field is out of its range too.
    if (!t.empty() && t[0] == '-' && std::is_unsigned_v<T>)
      return base::Fail(base::Sprintf("number %s out of range", t));
    return base::Fail(base::Sprintf("number %s is not an integer", t));
  }
  out = val;
  return base::Ok();
}

}  // namespace

size_t UTF8SequenceLen(std::string_view s, size_t i) {
  auto c = static_cast<uint8_t>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto d = static_cast<uint8_t>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

std::string ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = UTF8SequenceLen(s, i);
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    size_t n = UTF8SequenceLen(s, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace decode {

base::Status Scalar(const json::Value& v, int64_t& out) { return integer(v, out); }
base::Status Scalar(const json::Value& v, int32_t& out) { return integer(v, out); }
base::Status Scalar(const json::Value& v, uint32_t& out) { return integer(v, out); }
base::Status Scalar(const json::Value& v, uint64_t& out) { return integer(v, out); }

base::Status Scalar(const json::Value& v, double& out) {
  if (v.IsNull()) {
    out = 0;
    return base::Ok();
  }
  if (!v.IsNumber()) return base::Fail(want("a number", v));
  const std::string& t = v.Text();
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(d))
    return base::Fail(base::Sprintf("number %s out of range", t));
  out = d;
  return base::Ok();
}

base::Status Scalar(const json::Value& v, bool& out) {
  if (v.IsNull()) {
    out = false;
    return base::Ok();
  }
  if (!v.IsBool()) return base::Fail(want("a boolean", v));
  out = v.Bool();
  return base::Ok();
}

base::Status Scalar(const json::Value& v, std::string& out) {
  if (v.IsNull()) {
    out.clear();
    return base::Ok();
  }
  if (!v.IsString()) return base::Fail(want("a string", v));
  out = ValidUTF8(v.Text());
  return base::Ok();
}

Object::Object(const json::Value& v) : v_(&v) {
  if (!v.IsNull() && !v.IsObject()) err_ = want("an object", v);
}

const json::Value* Object::find(std::string_view key) const {
  if (err_ || !v_->IsObject()) return nullptr;
  const json::Value* m = v_->Find(key);
  if (m == nullptr || m->IsNull()) return nullptr;
  return m;
}

}  // namespace decode
}  // namespace quarlex::explorer
