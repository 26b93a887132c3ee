/*
 * Turns block records into compact JSON and back, and derives transaction fees and totals.
 * Encoding appends to one string through small helpers that track commas. Decoding moves a single
 * cursor over the text: callbacks pick a field by key and let the cursor fill it, so texts stay
 * views into the input, or into a scratch list where an escape had to be decoded. An error clears
 * a flag that is not set again and unwinds the callbacks. The owning decoder runs the in-place one
 * on a local view and copies the result.
 */
#include "explorer/blockrec.h"

#include <array>
#include <charconv>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <cmath>
#include <cstring>
#include <limits>

#include "explorer/decode.h"
#include "internal/base/format.h"

namespace quarlex::explorer {

namespace {

// On overflow *out still receives the wrapped sum, so the caller has to discard it when this
// returns true.
bool addOverflows(int64_t a, int64_t b, int64_t* out) { return __builtin_add_overflow(a, b, out); }

}  // namespace

// Inputs of 500 against outputs of 480 give 20; inputs of 480 against 500 would give -20 and are
// reported as 0.
int64_t TxRec::Fee() const {
  if (Coinbase) return 0;
  int64_t in = 0, out = 0;
  for (const auto& i : Ins)
    if (addOverflows(in, i.Value, &in)) return 0;
  for (const auto& o : Outs)
    if (addOverflows(out, o.Value, &out)) return 0;
  int64_t fee = 0;
  // Two sums that fit can still have a difference that does not when one is negative, so the
  // subtraction is checked too.
  if (__builtin_sub_overflow(in, out, &fee) || fee < 0) return 0;
  return fee;
}

int64_t TxRec::OutTotal() const {
  // Signed overflow is undefined in C++ while unsigned addition wraps, hence the detour through
  // uint64_t.
  uint64_t sum = 0;
  for (const auto& o : Outs) sum += static_cast<uint64_t>(o.Value);
  return static_cast<int64_t>(sum);
}

// ---- Encoding ----

namespace {

void appendInt(std::string& out, int64_t v) {
  // The longest value, -9223372036854775808, has 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Without a precision, to_chars writes the shortest digits that read back as the same double. v
// must be finite, which EncodeBlockRec checks first, because JSON has no form for inf and nan.
void appendFloat(std::string& out, double v) {
  char buf[64];
  double a = std::fabs(v);
  // The cutoff keeps fixed notation within buf: 1e300 written that way would need 301 characters.
  // Zero is excluded by hand, since it is also below 1e-6.
  auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                   : std::chars_format::fixed;
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  out.append(buf, r.ptr);
}

// Puts the comma before a member, not after it, so omitted fields leave no stray separator. k is
// written unescaped and must be a plain literal; first has to start as true for each object.
void key(std::string& out, const char* k, bool& first) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(k);
  out.append("\":");
}

void encodeIO(std::string& out, const IO& io) {
  bool first = true;
  out.push_back('{');
  if (!io.Addr.empty()) {
    key(out, "a", first);
    AppendJSONString(out, io.Addr);
  }
  key(out, "v", first);
  appendInt(out, io.Value);
  if (!io.TxID.empty()) {
    key(out, "t", first);
    AppendJSONString(out, io.TxID);
  }
  key(out, "n", first);
  appendUint(out, io.N);
  if (!io.Type.empty()) {
    key(out, "y", first);
    AppendJSONString(out, io.Type);
  }
  out.push_back('}');
}

void encodeIOs(std::string& out, const std::vector<IO>& list) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    encodeIO(out, list[i]);
  }
  out.push_back(']');
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      size_t n = UTF8SequenceLen(s, i);
      // An invalid byte is replaced alone and the scan moves on by one, so a good sequence right
      // behind it is still found.
      if (n == 0) {
        out.append("\xEF\xBF\xBD");
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          // Two hex digits are enough for a control byte: 0x0B gives 0 and then b.
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

base::Result<std::string> EncodeBlockRec(const BlockRec& rec) {
  if (!std::isfinite(rec.Difficulty)) return base::Fail("index: difficulty is not a number");
  std::string out;
  // An estimate that saves regrowth, not a limit: one transaction with one input and two outputs
  // reserves 160 + 96 + 450 = 706 bytes.
  size_t guess = 160;
  for (const auto& t : rec.Txs) guess += 96 + 150 * (t.Ins.size() + t.Outs.size());
  out.reserve(guess);
  bool first = true;
  out.push_back('{');
  key(out, "h", first);
  appendInt(out, rec.Height);
  key(out, "hash", first);
  AppendJSONString(out, rec.Hash);
  if (!rec.Prev.empty()) {
    key(out, "prev", first);
    AppendJSONString(out, rec.Prev);
  }
  key(out, "time", first);
  appendInt(out, rec.Time);
  key(out, "algo", first);
  AppendJSONString(out, rec.Algo);
  if (rec.Aux) {
    key(out, "aux", first);
    out.append("true");
  }
  if (!rec.Tag.empty()) {
    key(out, "tag", first);
    AppendJSONString(out, rec.Tag);
  }
  if (rec.ParentH != 0) {
    key(out, "ph", first);
    appendInt(out, rec.ParentH);
  }
  if (!rec.ParentHash.empty()) {
    key(out, "phash", first);
    AppendJSONString(out, rec.ParentHash);
  }
  key(out, "size", first);
  appendInt(out, rec.Size);
  key(out, "diff", first);
  appendFloat(out, rec.Difficulty);
  // Written even when there are no transactions, as an empty list.
  key(out, "txs", first);
  out.push_back('[');
  for (size_t i = 0; i < rec.Txs.size(); ++i) {
    const TxRec& t = rec.Txs[i];
    if (i) out.push_back(',');
    // Each transaction needs its own flag; with the outer one, its first member would start with a
    // comma.
    bool f = true;
    out.push_back('{');
    key(out, "id", f);
    AppendJSONString(out, t.ID);
    if (t.Coinbase) {
      key(out, "cb", f);
      out.append("true");
    }
    if (t.Size != 0) {
      key(out, "s", f);
      appendInt(out, t.Size);
    }
    if (!t.Ins.empty()) {
      key(out, "i", f);
      encodeIOs(out, t.Ins);
    }
    if (!t.Outs.empty()) {
      key(out, "o", f);
      encodeIOs(out, t.Outs);
    }
    out.push_back('}');
  }
  out.append("]}");
  return out;
}

// ---- Decoding ----

namespace {

// Bytes that a JSON text holds as they are: not '"', '\\' or a control.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 256; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// A key against a literal, without a library call for a few bytes.
template <size_t N>
inline bool is(std::string_view k, const char (&lit)[N]) {
  // N counts the literal's closing NUL, so "id" has N = 3 and matches keys of two bytes.
  if (k.size() != N - 1) return false;
  for (size_t i = 0; i + 1 < N; ++i)
    if (k[i] != lit[i]) return false;
  return true;
}

// Skips the bytes of a text that stand for themselves, eight at a time.
inline size_t plainRun(const char* p, size_t n) {
  // The result is the index of the first stopping byte, or n if there is none. The block loops run
  // only while a whole block is left, so no read passes the end.
  size_t i = 0;
#ifdef __SSE2__
  // Sixteen at a time: a quote, a backslash or a byte below 0x20 stops.
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), low = _mm_set1_epi8(0x1F);
  while (i + 16 <= n) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // The unsigned maximum of a byte and 0x1F equals 0x1F just for 0 to 31, so bytes from 0x80 up
    // do not count as controls.
    __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                _mm_cmpeq_epi8(_mm_max_epu8(x, low), low));
    // Bit k stands for byte k, so the lowest set bit is the first stop: i = 16 with mask 0b1000
    // returns 19.
    int mask = _mm_movemask_epi8(stop);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  while (i + 8 <= n) {
    uint64_t w;
    // memcpy allows an unaligned address, which a direct uint64_t load would not.
    std::memcpy(&w, p + i, 8);
    uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
    // A zero byte in q or b, or a byte below 0x20 in w (bytes of 0x80 and
    // up are plain, hence the mask by ~w).
    uint64_t hit = ((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w);
    // A mark proves that a stop lies in these eight bytes, but borrows can mark bytes above it as
    // well; the byte loop below finds the exact place.
    if (hit & highs) break;
    i += 8;
  }
  while (i < n && kPlain[static_cast<uint8_t>(p[i])]) ++i;
  return i;
}

// Cursor over one JSON text. The position p_ stays at or below s_.size(), which the substr calls
// rely on. A value reader skips leading whitespace and, on success, leaves p_ just behind the
// value; on failure it clears ok_ and the position no longer matters.
class Parser {
 public:
  // Keeps a view of s and a pointer to scratch, so both must outlive the parser.
  Parser(std::string_view s, std::deque<std::string>& scratch) : s_(s), scratch_(&scratch) {}

  bool ok() const { return ok_; }
  // Returns false so that a caller can record the failure and leave in one statement.
  bool fail() { return ok_ = false; }

  void ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r'))
      ++p_;
  }
  bool peek(char c) {
    ws();
    return p_ < s_.size() && s_[p_] == c;
  }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }
  bool expect(char c) { return eat(c) || fail(); }
  bool atEnd() {
    ws();
    return p_ == s_.size();
  }
  // When the word is not there, only whitespace has been consumed and the caller can try another
  // form.
  bool null() {
    ws();
    if (p_ + 4 <= s_.size() && s_[p_] == 'n' && s_[p_ + 1] == 'u' && s_[p_ + 2] == 'l' &&
        s_[p_ + 3] == 'l') {
      p_ += 4;
      return true;
    }
    return false;
  }

  // Calls f(key) for each member; f must consume the value.
  template <class F>
  bool object(F&& f) {
    // null counts as an object without members: f is not called and the target fields keep what
    // they held.
    if (null()) return true;
    if (!expect('{')) return false;
    if (eat('}')) return true;
    std::string_view k;
    while (ok_) {
      if (!string(k)) return fail();
      if (!expect(':')) return false;
      // Sets the flag even if f merely returned false, so the failure reaches the outermost
      // caller.
      if (!f(k)) return fail();
      // After a comma the loop asks for another key, so a trailing comma before the brace fails.
      if (eat(',')) continue;
      return expect('}');
    }
    return false;
  }

  template <class F>
  bool array(F&& f) {
    if (null()) return true;
    if (!expect('[')) return false;
    if (eat(']')) return true;
    while (ok_) {
      if (!f()) return fail();
      if (eat(',')) continue;
      return expect(']');
    }
    return false;
  }

  // A text in place when it holds no escape (the usual case), else decoded
  // into the scratch list.
  bool string(std::string_view& out) {
    // Cleared first, so null and a failed read both leave an empty view.
    out = {};
    ws();
    if (p_ < s_.size() && s_[p_] == '"') {
      ++p_;
    } else {
      if (null()) return true;
      return fail();
    }
    size_t start = p_;
    // The run ends at a quote, a backslash, a control byte or the end of input. Only the quote
    // completes the fast path; escaped() decodes or refuses the rest.
    p_ += plainRun(s_.data() + p_, s_.size() - p_);
    if (p_ < s_.size() && s_[p_] == '"') {
      out = s_.substr(start, p_ - start);
      ++p_;
      return true;
    }
    // A deque does not move its elements when it grows at the end, so views of earlier texts stay
    // valid. In a vector, short strings held inside the string object would move.
    std::string& buf = scratch_->emplace_back(s_.substr(start, p_ - start));
    if (!escaped(buf)) return false;
    out = buf;
    return true;
  }

  bool boolean(bool& out) {
    ws();
    // substr clamps the length, so input that ends early just compares unequal.
    if (s_.substr(p_, 4) == "true") {
      p_ += 4;
      out = true;
      return true;
    }
    if (s_.substr(p_, 5) == "false") {
      p_ += 5;
      out = false;
      return true;
    }
    if (null()) {
      out = false;
      return true;
    }
    return fail();
  }

  template <class T>
  bool integer(T& out) {
    if (null()) {
      out = 0;
      return true;
    }
    ws();
    const char* b = s_.data() + p_;
    const char* e = s_.data() + s_.size();
    // from_chars refuses a value outside the range of T, and a minus sign when T is unsigned.
    auto r = std::from_chars(b, e, out);
    if (r.ec != std::errc() || r.ptr == b) return fail();
    // A JSON integer field takes no fraction or exponent.
    if (r.ptr < e && (*r.ptr == '.' || *r.ptr == 'e' || *r.ptr == 'E')) return fail();
    p_ += static_cast<size_t>(r.ptr - b);
    return true;
  }

  bool number(double& out) {
    if (null()) {
      out = 0;
      return true;
    }
    ws();
    const char* b = s_.data() + p_;
    const char* e = s_.data() + s_.size();
    if (b < e && *b == '+') return fail();
    auto r = std::from_chars(b, e, out, std::chars_format::general);
    // from_chars also accepts the words inf and nan, which the finite test turns away; 1e999
    // already fails as out of range.
    if (r.ec != std::errc() || r.ptr == b || !std::isfinite(out)) return fail();
    p_ += static_cast<size_t>(r.ptr - b);
    return true;
  }

  // Skips any JSON value (for unknown keys).
  bool skip(int depth = 0) {
    // The skipped value has depth 0 and its members depth 1; the cap bounds the recursion that
    // nested input can cause.
    if (depth > 64) return fail();
    ws();
    if (p_ >= s_.size()) return fail();
    char c = s_[p_];
    if (c == '{') return object([&](std::string_view) { return skip(depth + 1); });
    if (c == '[') return array([&] { return skip(depth + 1); });
    if (c == '"') {
      // An unwanted text is still parsed in full, so one with an escape takes a scratch entry too.
      std::string_view tmp;
      return string(tmp);
    }
    if (c == 't' || c == 'f') {
      bool b;
      return boolean(b);
    }
    if (c == 'n') return null() || fail();
    double d;
    return number(d);
  }

 private:
  // The rest of a text from the first escape or control character on; `out`
  // holds the plain run before it.
  bool escaped(std::string& out) {
    while (p_ < s_.size()) {
      // Copy the plain run in one piece.
      size_t start = p_;
      while (p_ < s_.size() && s_[p_] != '"' && s_[p_] != '\\' &&
             static_cast<uint8_t>(s_[p_]) >= 0x20)
        ++p_;
      out.append(s_.substr(start, p_ - start));
      if (p_ >= s_.size()) break;
      char c = s_[p_];
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') return fail();  // raw control character
      if (++p_ >= s_.size()) break;
      // Steps past the escape letter, so for a u the cursor already stands on the first hex digit.
      char e = s_[p_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return fail();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo;
            if (p_ + 1 < s_.size() && s_[p_] == '\\' && s_[p_ + 1] == 'u') {
              p_ += 2;
              if (!hex4(lo)) return fail();
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                putUTF8(out, 0xFFFD);
                cp = lo;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          putUTF8(out, cp);
          break;
        }
        default: return fail();
      }
    }
    // Reached when the input ends before the closing quote.
    return fail();
  }

  // Reads four hex digits, highest first, so 0041 gives 0x41. It does not set the failure flag
  // itself; the callers do.
  bool hex4(uint32_t& cp) {
    if (p_ + 4 > s_.size()) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[p_++];
      cp <<= 4;
      if (c >= '0' && c <= '9') cp |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') cp |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') cp |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  // Splits cp into groups of six bits behind a lead byte that marks the length: U+20AC becomes E2
  // 82 AC.
  static void putUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::string_view s_;
  size_t p_ = 0;
  bool ok_ = true;
  std::deque<std::string>* scratch_;
};

// Absent keys leave the defaults of the new entry in place, and the last value of a repeated key
// wins.
bool decodeIO(Parser& p, IORef& io) {
  return p.object([&](std::string_view k) {
    if (is(k, "a")) return p.string(io.Addr);
    if (is(k, "v")) return p.integer(io.Value);
    if (is(k, "t")) return p.string(io.TxID);
    if (is(k, "n")) return p.integer(io.N);
    if (is(k, "y")) return p.string(io.Type);
    return p.skip();
  });
}

// A list of inputs or outputs at the end of the flat list; a repeated key
// replaces the earlier range, which stays unreferenced.
bool decodeIOs(Parser& p, RecView& r, uint32_t& first, uint32_t& count) {
  // Taken before the first append. Decoding an element adds nothing else to IOs, so the range from
  // first over count entries has no gaps.
  first = static_cast<uint32_t>(r.IOs.size());
  count = 0;
  return p.array([&] {
    r.IOs.emplace_back();
    ++count;
    return decodeIO(p, r.IOs.back());
  });
}

bool decodeTx(Parser& p, RecView& r, size_t ti) {
  return p.object([&](std::string_view k) {
    if (is(k, "id")) return p.string(r.Txs[ti].ID);
    if (is(k, "cb")) return p.boolean(r.Txs[ti].Coinbase);
    if (is(k, "s")) return p.integer(r.Txs[ti].Size);
    if (is(k, "i")) {
      // decodeIOs sets both before it parses anything, so the copies below are defined even when
      // it fails.
      uint32_t a, n;
      bool ok = decodeIOs(p, r, a, n);
      r.Txs[ti].In0 = a;
      r.Txs[ti].NIn = n;
      return ok;
    }
    if (is(k, "o")) {
      uint32_t a, n;
      bool ok = decodeIOs(p, r, a, n);
      r.Txs[ti].Out0 = a;
      r.Txs[ti].NOut = n;
      return ok;
    }
    return p.skip();
  });
}

std::string own(std::string_view s) { return std::string(s); }

}  // namespace

bool DecodeBlockRecView(std::string_view json, RecView& r) {
  // Absent keys are not touched while parsing, so without this reset a reused view would show
  // values of the previous record.
  r.Height = r.Time = r.ParentH = r.Size = 0;
  r.Hash = r.Prev = r.Algo = r.Tag = r.ParentHash = {};
  r.Aux = false;
  r.Difficulty = 0;
  // Clearing a vector keeps its capacity, which lets a reused view stop allocating for these
  // lists.
  r.Txs.clear();
  r.IOs.clear();
  r.Scratch.clear();
  Parser p(json, r.Scratch);
  // object() takes null as having no members, so a bare null must be refused before it runs.
  if (p.null()) return false;  // a record is an object
  bool good = p.object([&](std::string_view k) {
    if (is(k, "h")) return p.integer(r.Height);
    if (is(k, "hash")) return p.string(r.Hash);
    if (is(k, "prev")) return p.string(r.Prev);
    if (is(k, "time")) return p.integer(r.Time);
    if (is(k, "algo")) return p.string(r.Algo);
    if (is(k, "aux")) return p.boolean(r.Aux);
    if (is(k, "tag")) return p.string(r.Tag);
    if (is(k, "ph")) return p.integer(r.ParentH);
    if (is(k, "phash")) return p.string(r.ParentHash);
    if (is(k, "size")) return p.integer(r.Size);
    if (is(k, "diff")) return p.number(r.Difficulty);
    if (is(k, "txs")) {
      // The last list counts when the key is repeated; what the earlier one added to IOs stays
      // there unreferenced.
      r.Txs.clear();
      return p.array([&] {
        r.Txs.emplace_back();
        return decodeTx(p, r, r.Txs.size() - 1);
      });
    }
    return p.skip();
  });
  // Anything but whitespace after the closing brace fails. On false, r may hold a partly filled
  // record.
  return good && p.ok() && p.atEnd();
}

BlockRec RecView::Materialize() const {
  BlockRec b;
  b.Height = Height;
  b.Hash = own(Hash);
  b.Prev = own(Prev);
  b.Time = Time;
  b.Algo = own(Algo);
  b.Aux = Aux;
  b.Tag = own(Tag);
  b.ParentH = ParentH;
  b.ParentHash = own(ParentHash);
  b.Size = Size;
  b.Difficulty = Difficulty;
  b.Txs.reserve(Txs.size());
  for (const TxRef& t : Txs) {
    TxRec& x = b.Txs.emplace_back();
    x.ID = own(t.ID);
    x.Coinbase = t.Coinbase;
    x.Size = t.Size;
    auto copy = [](std::span<const IORef> from, std::vector<IO>& to) {
      to.reserve(from.size());
      // The initializer is positional, so the values must follow the order in which IO declares
      // its members.
      for (const IORef& io : from) to.push_back(IO{own(io.Addr), io.Value, own(io.TxID), io.N, own(io.Type)});
    };
    copy(Ins(t), x.Ins);
    copy(Outs(t), x.Outs);
  }
  return b;
}

base::Result<BlockRec> DecodeBlockRec(std::string_view json) {
  RecView v;
  if (!DecodeBlockRecView(json, v)) return base::Fail(ErrBadRecord);
  // v and its scratch texts end with this call, so the result has to own its strings; it does not
  // depend on json either.
  return v.Materialize();
}

}  // namespace quarlex::explorer
