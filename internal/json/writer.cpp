// The compact writer, the result tree and the re-indenting printer.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/base/format.h"
#include "internal/json/json.h"

namespace quarlex::json {

namespace {

// 1 for bytes that leave the plain fast path: controls, quote, backslash and
// everything from 0x80 (checked as UTF-8).
constexpr auto kSpecial = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  // 0x7F keeps its 0 and is copied as it stands, since JSON requires escapes only for the controls
  // below 0x20.
  for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  return t;
}();

// Length of a well-formed UTF-8 sequence at p (at most n bytes), 0 if invalid:
// no overlong forms, no surrogates, nothing above U+10FFFF.
size_t Utf8Len(const unsigned char* p, size_t n, uint32_t* cp) {
  unsigned char c = p[0];
  // Below 0xC2 lie ASCII, continuation bytes with no lead, and 0xC0 and 0xC1, which could only
  // begin overlong forms. *cp is written on success alone.
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    // The length is tested first, so a sequence cut off by the end of the text is refused without
    // reading past it.
    if (n < 2 || (p[1] & 0xC0) != 0x80) return 0;
    *cp = ((c & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    return 2;
  }
  if (c < 0xF0) {
    if (n < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    uint32_t v = ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    // E0 80 AF, for example, decodes to 0x2F, which fits in one byte, so it is refused as
    // overlong.
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return 3;
  }
  if (c < 0xF5) {
    if (n < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    uint32_t v = ((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    // The lead byte alone does not settle the upper limit: F4 90 80 80 gives 0x110000 and is
    // refused here.
    if (v < 0x10000 || v > 0x10FFFF) return 0;
    *cp = v;
    return 4;
  }
  return 0;
}

const char kHex[] = "0123456789abcdef";

}  // namespace

// Works in runs: the bytes from run up to i are scanned and can go out unchanged, and they are
// appended only when a special byte or the end is reached. What is appended is valid UTF-8 even
// when s is not.
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0, run = 0;
  while (i < n) {
    // Eight plain bytes at a time: no control byte, quote, backslash or
    // byte from 0x80.
    while (i + 8 <= n) {
      uint64_t v;
      std::memcpy(&v, p + i, 8);
      const uint64_t lo = 0x0101010101010101ull, hi = 0x8080808080808080ull;
      uint64_t ctl = (v - lo * 0x20) & ~v;
      uint64_t q = v ^ (lo * '"');
      uint64_t b = v ^ (lo * '\\');
      // Each term sets the top bit of a matching byte: below 0x20, a quote, a backslash, or from
      // 0x80. A borrow can also mark the byte above a real match, so the mask tells whether the
      // word holds a special byte but not where; the bytewise steps below find it.
      uint64_t special = (ctl | ((q - lo) & ~q) | ((b - lo) & ~b) | v) & hi;
      if (special) break;
      i += 8;
    }
    // The word loop can stop exactly at n, where p[i] must not be read.
    if (i >= n) break;
    if (!kSpecial[p[i]]) {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    unsigned char c = p[i];
    if (c >= 0x80) {
      uint32_t cp = 0;
      size_t len = Utf8Len(p + i, n - i, &cp);
      if (len == 0) {
        out.append("\\ufffd", 6);
        // Only one byte is skipped, so the next is judged afresh: E2 82 and then a quote give two
        // replacements and an escaped quote.
        ++i;
      } else if (cp == 0x2028 || cp == 0x2029) {
        // Both are legal unescaped in JSON, but older JavaScript took them for line ends inside
        // string literals.
        out.append(cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
        i += len;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
    } else {
      switch (c) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        default: {
          char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.append(e, 6);
        }
      }
      ++i;
    }
    run = i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

// Drops white space outside strings and replaces invalid UTF-8 inside them. The grammar is not
// checked, so the input has to be JSON already: "1 2" would come out as "12".
std::string Compact(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  size_t n = t.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '"') {
      out.push_back('"');
      ++i;
      while (i < n && p[i] != '"') {
        // The escape is copied as a pair, so an escaped quote does not end the string.
        if (p[i] == '\\' && i + 1 < n) {
          out.append(t.data() + i, 2);
          i += 2;
        } else if (p[i] >= 0x80) {
          uint32_t cp = 0;
          size_t len = Utf8Len(p + i, n - i, &cp);
          if (len == 0) {
            out.append("\\ufffd", 6);
            ++i;
          } else {
            out.append(t.data() + i, len);
            i += len;
          }
        } else {
          out.push_back(static_cast<char>(p[i]));
          ++i;
        }
      }
      if (i < n) {
        out.push_back('"');
        ++i;
      }
    } else {
      out.push_back(static_cast<char>(c));
      ++i;
    }
  }
  return out;
}

std::string AmountText(int64_t units) {
  // Negated as unsigned, because -units would overflow for the minimum of int64.
  uint64_t abs = units < 0 ? 0 - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
  char buf[32];
  char* p = buf;
  // The sign is written apart from the number, so -5 keeps it although its whole part is 0:
  // "-0.00000005".
  if (units < 0) *p++ = '-';
  p = std::to_chars(p, buf + sizeof buf, abs / 100000000).ptr;
  *p++ = '.';
  uint64_t frac = abs % 100000000;
  // Filled from the last digit backwards, always eight places, which keeps the leading zeros:
  // 105000000 gives "1.05000000".
  for (int d = 7; d >= 0; --d) {
    p[d] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  p += 8;
  return std::string(buf, p);
}

void Writer::Int(int64_t v) {
  Sep();
  char buf[24];
  // The longest value, the minimum of int64, takes 20 characters, so the conversion fits and r.ec
  // needs no check.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Double(double v) {
  Sep();
  if (!std::isfinite(v)) {
    // JSON has no NaN or infinity. The null keeps the text well formed while the walk goes on;
    // ToJSON reports the failure at the end.
    failed_ = true;
    out_.append("null", 4);
    return;
  }
  char buf[40];
  double a = std::fabs(v);
  std::to_chars_result r;
  // Plain notation covers 1e-6 up to but not including 1e21, the same bounds JavaScript uses. Zero
  // is excluded by hand, as it would otherwise count as below 1e-6.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  if (exp) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  }
  size_t n = static_cast<size_t>(r.ptr - buf);
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // e-07 -> e-7
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out_.append(buf, n);
}

void Writer::Amount(int64_t units) {
  Sep();
  out_.append(AmountText(units));
}

Node& Node::Push(Node v) {
  items_.push_back(std::move(v));
  return *this;
}

Node& Node::Set(std::string key, Node v) {
  if (fields_.empty()) fields_.reserve(4);
  // Appended without looking for an equal key. Repeats stay in fields_ and count in Size(); Write
  // drops them for a Map but not for a Record.
  fields_.push_back(Field{std::move(key), std::move(v)});
  return *this;
}

void Node::Reserve(size_t n) {
  if (t_ == T::Array) {
    items_.reserve(n);
  } else {
    fields_.reserve(n);
  }
}

size_t Node::Size() const { return t_ == T::Array ? items_.size() : fields_.size(); }

void Node::Write(Writer& w) const {
  switch (t_) {
    case T::Null: w.Null(); break;
    case T::Bool: w.Bool(v_.i != 0); break;
    case T::Int: w.Int(v_.i); break;
    case T::Uint: w.Uint(v_.u); break;
    case T::Double: w.Double(v_.d); break;
    case T::String: w.String(s_); break;
    case T::Raw: w.Raw(s_); break;
    case T::Amount: w.Amount(v_.i); break;
    case T::Array:
      w.StartArray();
      for (const Node& n : items_) n.Write(w);
      w.EndArray();
      break;
    case T::Record:
      w.StartObject();
      for (const Field& f : fields_) {
        w.Key(f.key);
        f.value.Write(w);
      }
      w.EndObject();
      break;
    case T::Map: {
      // Byte order of the keys; of repeated keys the last one set wins.
      // Members set in order already need no sorting.
      bool ordered = true;
      // The comparison is strict, so two equal neighbours also count as unordered and reach the
      // path that removes repeats.
      for (size_t i = 1; i < fields_.size() && ordered; ++i) ordered = fields_[i - 1].key < fields_[i].key;
      if (ordered) {
        w.StartObject();
        for (const Field& f : fields_) {
          w.Key(f.key);
          f.value.Write(w);
        }
        w.EndObject();
        break;
      }
      std::vector<const Field*> order;
      order.reserve(fields_.size());
      for (const Field& f : fields_) order.push_back(&f);
      // Stability keeps equal keys in the order they were set, so the last of each group is the
      // newest. With b=1, a=2, b=3 the order is a=2, b=1, b=3, and the loop below skips b=1.
      std::stable_sort(order.begin(), order.end(),
                       [](const Field* a, const Field* b) { return a->key < b->key; });
      w.StartObject();
      for (size_t i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
        w.Key(order[i]->key);
        order[i]->value.Write(w);
      }
      w.EndObject();
      break;
    }
  }
}

// An estimate, not a bound: escapes can make a string longer than counted. The 4 added per field
// stands for two quotes, a colon and a comma.
size_t Node::SizeHint() const {
  switch (t_) {
    case T::String:
    case T::Raw:
      return s_.size() + 2;
    case T::Array: {
      size_t n = 2;
      for (const Node& x : items_) n += x.SizeHint() + 1;
      return n;
    }
    case T::Map:
    case T::Record: {
      size_t n = 2;
      for (const Field& f : fields_) n += f.key.size() + 4 + f.value.SizeHint();
      return n;
    }
    default:
      return 24;
  }
}

base::Result<std::string> Node::ToJSON() const {
  Writer w(SizeHint() + 16);
  Write(w);
  // Write returns nothing, so the failure is looked up once the whole tree is done, and the text
  // is then discarded.
  if (w.Failed()) return base::Fail("json: unsupported value: NaN or infinity");
  return w.Take();
}

}  // namespace quarlex::json
