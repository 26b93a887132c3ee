/*
 * Implements printf-like formatting over a list of typed arguments, and string quoting. FormatArgs
 * scans the format string, parses each directive's flags, width and precision, and passes the next
 * argument to FormatOne, which picks a text conversion by verb and argument kind. The conversions
 * produce unpadded text, and Pad then applies the width. Malformed directives don't fail: they
 * leave a visible "%!" marker in the output.
 */
#include "internal/base/format.h"

#include <cinttypes>
#include <cstdio>

namespace quarlex::base {
namespace {

// -1 means the width or precision was not given, which differs from an explicit 0: "%.0f" prints
// no decimals, while "%f" prints six.
struct Directive {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1, prec = -1;
};

// The width is a minimum counted in bytes, not characters; longer text is never cut here. Minus
// wins over zero, and zero fill applies only to numeric text.
void Pad(std::string& out, std::string_view body, const Directive& dir, bool numeric) {
  size_t w = dir.width < 0 ? 0 : static_cast<size_t>(dir.width);
  if (body.size() >= w) {
    out.append(body);
    return;
  }
  size_t fill = w - body.size();
  if (dir.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (dir.zero && numeric) {
    // Zeros go after the sign.
    size_t signlen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    // For "%06d" and -42, fill is 3 and signlen is 1, which gives "-00042"; filling before the
    // sign would give "000-42".
    out.append(body.substr(0, signlen));
    out.append(fill, '0');
    out.append(body.substr(signlen));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

std::string IntText(const FmtArg& a, int base, bool upper, const Directive& dir) {
  bool neg = false;
  uint64_t mag;
  if (a.kind == FmtArg::Kind::Int) {
    neg = a.i < 0;
    // Negating in unsigned arithmetic keeps INT64_MIN defined: its magnitude, 2^63, does not fit
    // in int64_t.
    mag = neg ? (~static_cast<uint64_t>(a.i) + 1) : static_cast<uint64_t>(a.i);
  } else {
    mag = a.u;
  }
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char buf[72];
  int p = 0;
  // Digits come out lowest first and are reversed below. The do-while makes zero yield "0" rather
  // than an empty string.
  do {
    buf[p++] = digits[mag % base];
    mag /= base;
  } while (mag != 0);
  std::string s;
  if (neg) s += '-';
  else if (dir.plus) s += '+';
  else if (dir.space) s += ' ';
  if (dir.sharp && base == 16) s += upper ? "0X" : "0x";
  std::string d;
  while (p > 0) d += buf[--p];
  // Precision is a minimum digit count that leaves out the sign: "%.5d" with -42 gives "-00042".
  if (dir.prec >= 0 && static_cast<int>(d.size()) < dir.prec) d.insert(0, dir.prec - d.size(), '0');
  return s + d;
}

std::string HexOf(std::string_view s, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string FloatText(double f, char verb, const Directive& dir) {
  // Builds a directive for snprintf. Width and zero fill are left out because the caller passes
  // the result to Pad, which would otherwise apply them twice.
  std::string f2 = "%";
  if (dir.plus) f2 += '+';
  if (dir.space) f2 += ' ';
  if (dir.prec >= 0) {
    f2 += '.';
    f2 += std::to_string(dir.prec);
  } else if (verb == 'f' || verb == 'F' || verb == 'e') f2 += ".6";
  f2 += (verb == 'v') ? 'g' : verb;
  char buf[512];
  std::snprintf(buf, sizeof buf, f2.c_str(), f);
  return buf;
}

// The owned text is looked up here instead of being stored as a view in s, since such a view could
// dangle when the FmtArg is copied or moved.
std::string_view StrOf(const FmtArg& a) { return a.owned.empty() ? a.s : std::string_view(a.owned); }

void FormatOne(std::string& out, const FmtArg& a, char verb, const Directive& dir, const Error** wrapped) {
  using K = FmtArg::Kind;
  switch (verb) {
    case 'w':
      // The first %w given an Error becomes the cause; later ones only print. Sprintf passes a
      // null wrapped, so there %w acts like %v.
      if (a.kind == K::Err && wrapped != nullptr && *wrapped == nullptr) *wrapped = a.err;
      [[fallthrough]];
    case 's':
    case 'v':
      switch (a.kind) {
        case K::Int:
        case K::Uint:
          Pad(out, IntText(a, 10, false, dir), dir, true);
          return;
        case K::Float:
          Pad(out, FloatText(a.f, 'g', dir), dir, true);
          return;
        case K::Bool:
          Pad(out, a.b ? "true" : "false", dir, false);
          return;
        default: {
          std::string_view s = StrOf(a);
          // For text, precision is a maximum length in bytes: "%.3s" with "abcdef" gives "abc".
          if (dir.prec >= 0 && static_cast<size_t>(dir.prec) < s.size()) s = s.substr(0, dir.prec);
          Pad(out, s, dir, false);
          return;
        }
      }
    case 'd':
      if (a.kind == K::Int || a.kind == K::Uint) {
        Pad(out, IntText(a, 10, false, dir), dir, true);
      } else {
        out += "%!d(" + std::string(StrOf(a)) + ")";
      }
      return;
    case 'x':
    case 'X':
      if (a.kind == K::Int || a.kind == K::Uint) {
        Pad(out, IntText(a, 16, verb == 'X', dir), dir, true);
      } else {
        Pad(out, HexOf(StrOf(a), verb == 'X'), dir, false);
      }
      return;
    case 'q':
      if (a.kind == K::Int || a.kind == K::Uint) {
        Pad(out, Quote(IntText(a, 10, false, Directive{})), dir, false);
      } else {
        Pad(out, Quote(StrOf(a)), dir, false);
      }
      return;
    case 'c':
      if (a.kind == K::Int || a.kind == K::Uint) {
        out += static_cast<char>(a.kind == K::Int ? a.i : static_cast<int64_t>(a.u));
      }
      return;
    case 't':
      Pad(out, a.kind == K::Bool ? (a.b ? "true" : "false") : StrOf(a), dir, false);
      return;
    case 'f':
    case 'F':
    case 'e':
    case 'g':
      if (a.kind == K::Float) {
        Pad(out, FloatText(a.f, verb, dir), dir, true);
      } else if (a.kind == K::Int) {
        Pad(out, FloatText(static_cast<double>(a.i), verb, dir), dir, true);
      } else if (a.kind == K::Uint) {
        Pad(out, FloatText(static_cast<double>(a.u), verb, dir), dir, true);
      } else {
        out += std::string("%!") + verb + "(" + std::string(StrOf(a)) + ")";
      }
      return;
    default:
      out += std::string("%!") + verb;
  }
}

}  // namespace

std::string FormatArgs(std::string_view fmt, FmtArg* args, size_t n, const Error** wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * n);
  size_t argi = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A format ending in a lone '%' gets a marker; the check also keeps fmt[i] below in range.
    if (++i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (fmt[i] == '%') {
      out += '%';
      continue;
    }
    Directive dir;
    // A leading 0 is consumed here as a flag, so "%05d" means zero fill with width 5, not width
    // 05.
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-') dir.minus = true;
      else if (f == '+') dir.plus = true;
      else if (f == '0') dir.zero = true;
      else if (f == ' ') dir.space = true;
      else if (f == '#') dir.sharp = true;
      else break;
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      // The first digit replaces the -1 default: "%12d" goes from -1 to 1 to 12.
      dir.width = (dir.width < 0 ? 0 : dir.width * 10) + (fmt[i] - '0');
      ++i;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A dot with no digits after it means precision 0.
      dir.prec = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        dir.prec = dir.prec * 10 + (fmt[i] - '0');
        ++i;
      }
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i];
    if (argi >= n) {
      // Too few arguments leave a marker such as "%!d(MISSING)" and scanning goes on. "%%" was
      // handled earlier, so it uses up no argument.
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    FormatOne(out, args[argi++], verb, dir, wrapped);
  }
  return out;
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
          if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
          } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
          }
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: keep a valid, printable sequence; escape anything else byte by byte.
    int len = (c >= 0xF0 && c <= 0xF4) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC2 && c <= 0xDF) ? 2 : 0;
    uint32_t cp = 0;
    bool ok = len > 0 && i + len <= s.size();
    if (ok) {
      // The mask keeps the payload bits of the lead byte. For C3 A9, len is 2 and the mask 0x1F,
      // leaving 3; the next byte adds 0x29, so cp is 3 * 64 + 41 = 0xE9.
      cp = c & (0x7F >> len);
      for (int k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3F);
      }
      if (ok) {
        // Indexed by len, the smallest code point that needs that many bytes. It rejects overlong
        // forms: E0 80 80 decodes to 0, below 0x800. ED A0 80 decodes to 0xD800 and falls to the
        // surrogate test.
        static const uint32_t minFor[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < minFor[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
      }
    }
    if (!ok) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      // Steps over one byte only, so the bytes after it are examined afresh: C3 followed by 'a'
      // gives \xc3 and then a plain a.
      ++i;
      continue;
    }
    bool printable = !(cp >= 0x80 && cp <= 0x9F) && cp != 0xAD && !(cp >= 0x2028 && cp <= 0x2029) &&
                     cp != 0xFEFF && !(cp >= 0xFFF9 && cp <= 0xFFFB) && cp != 0xFFFE && cp != 0xFFFF;
    if (printable) {
      out.append(s.substr(i, len));
    } else if (cp < 0x10000) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\U%08x", cp);
      out += buf;
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace quarlex::base
