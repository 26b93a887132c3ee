// HTTP client: one kept-alive connection per Client, one deadline per call.

#include "internal/http/client.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace quarlex::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

inline std::string S(boost::beast::string_view v) { return std::string(v.data(), v.size()); }
inline boost::beast::string_view B(std::string_view v) { return {v.data(), v.size()}; }

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kB64: the 6-bit value of a digit. '=' gives -1 like any other foreign byte, so
// Base64Decode has to look for padding before calling this.
int B64Index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Packs three bytes into 24 bits and emits four 6-bit digits; one or two left-over bytes are
// padded with '='. For "f" (0x66), v is 0x660000, the digits are 25 and 32, and the result is
// "Zg==".
std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char stops bytes from 0x80 up from being sign-extended over their
  // neighbours in v.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  if (data.size() - i == 1) {
    uint32_t v = b(i) << 16;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.append("==");
  } else if (data.size() - i == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// Accepts whole groups of four only, with '=' allowed just at the end of the last one; white space
// is refused. Empty text decodes to an empty string, not to nothing.
std::optional<std::string> Base64Decode(std::string_view t) {
  if (t.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(t.size() / 4 * 3);
  for (size_t i = 0; i < t.size(); i += 4) {
    bool last = i + 4 == t.size();
    int a = B64Index(t[i]), b = B64Index(t[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    // One byte in this group: "Zg==" has a = 25 and b = 32, so (25 << 2) | (32 >> 4) = 102, which
    // is 'f'.
    if (last && t[i + 2] == '=') {
      if (t[i + 3] != '=') return std::nullopt;
      out.push_back(static_cast<char>((a << 2) | (b >> 4)));
      break;
    }
    int c = B64Index(t[i + 2]);
    if (c < 0) return std::nullopt;
    if (last && t[i + 3] == '=') {
      out.push_back(static_cast<char>((a << 2) | (b >> 4)));
      out.push_back(static_cast<char>(((b & 15) << 4) | (c >> 2)));
      break;
    }
    int d = B64Index(t[i + 3]);
    if (d < 0) return std::nullopt;
    uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                 (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>((v >> 8) & 255));
    out.push_back(static_cast<char>(v & 255));
  }
  return out;
}

// ParseBasicAuth splits at the first ':', so a colon in the password survives the round trip and
// one in the user name does not.
std::string BasicAuthValue(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).push_back(':');
  plain.append(password);
  return "Basic " + Base64Encode(plain);
}

std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view v) {
  constexpr std::string_view kPrefix = "basic ";
  if (v.size() < kPrefix.size()) return std::nullopt;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kPrefix[i]) return std::nullopt;
  }
  auto plain = Base64Decode(v.substr(kPrefix.size()));
  if (!plain) return std::nullopt;
  size_t colon = plain->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair<std::string, std::string>(plain->substr(0, colon), plain->substr(colon + 1));
}

// Only the outer white space goes, so a newline ending the file does not become part of the
// password; spaces next to the ':' are kept.
std::optional<std::pair<std::string, std::string>> ParseCookie(std::string_view content) {
  std::string_view t = base::TrimSpace(content);
  size_t colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair<std::string, std::string>(t.substr(0, colon), t.substr(colon + 1));
}

// Checks characters, not whether the name or address is well formed. The port is a wide integer so
// that a value such as 65536 is rejected here rather than wrapped to 0 when narrowed to the
// client's uint16_t.
base::Status CheckHostPort(std::string_view host, int64_t port) {
  if (host.empty()) return base::Fail("empty host");
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  std::string_view inner = bracketed ? host.substr(1, host.size() - 2) : host;
  for (char c : inner) {
    // The cast lets bytes above 0x7F pass; as signed char they would be negative and count as
    // below 0x20.
    if (c == '/' || c == '@' || c == '[' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
        c == '\v' || c == '\f' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::Fail(base::Sprintf("invalid host %q", host));
    }
    if (c == ':' && !bracketed) {
      return base::Fail(base::Sprintf("invalid host %q (an IPv6 address must be in brackets)", host));
    }
  }
  if (inner.empty()) return base::Fail(base::Sprintf("invalid host %q", host));
  if (port < 1 || port > 65535) return base::Fail(base::Sprintf("invalid port %d (1 to 65535)", port));
  return base::Ok();
}

// The connection and the event loop behind it. No background thread runs the loop: it turns only
// inside Run, on the thread making the call. Client's mu_ guards stream and buf, whereas Abort
// touches only aborted and ioc from other threads. ioc is declared before stream so that the
// stream is destroyed first.
struct Client::Impl {
  std::string host;  // as given (brackets kept) for the Host field
  std::string dialHost;
  uint16_t port;
  ClientOptions opt;
  net::io_context ioc{1};
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buf;
  std::atomic<bool> aborted{false};
  int64_t callMs = 0;  // the running call's limit, for the timeout text

  // Makes one asynchronous operation blocking: initiate starts it with a handler that stores the
  // error code, then the loop runs until no work is left. If Abort comes while the operation is
  // pending, its posted handler runs in this same loop and cancels it.
  template <class Initiate>
  boost::system::error_code Run(Initiate&& initiate) {
    if (aborted.load()) return net::error::operation_aborted;
    boost::system::error_code result = net::error::operation_aborted;
    initiate([&](boost::system::error_code ec, auto&&...) { result = ec; });
    // run() leaves the loop stopped when it runs out of work; without restart the next run would
    // return at once.
    ioc.restart();
    ioc.run();
    return result;
  }

  void Drop() {
    if (stream) {
      boost::system::error_code ec;
      stream->socket().shutdown(tcp::socket::shutdown_both, ec);
      stream->socket().close(ec);
      stream.reset();
    }
    // Left-over bytes belong to the old connection and would be parsed as the start of the next
    // answer.
    buf.clear();
  }

  base::Error Failure(std::string_view what, const boost::system::error_code& ec) const {
    if (ec == beast::error::timeout) {
      return base::Error::New(base::Sprintf("http: timeout after %d ms", callMs));
    }
    return base::Error::New(base::Sprintf("http: %s: %s", what, ec.message()));
  }

  base::Status Connect(std::chrono::steady_clock::time_point deadline) {
    tcp::resolver resolver(ioc);
    boost::system::error_code ec;
    auto eps = resolver.resolve(dialHost, std::to_string(port), ec);
    if (ec) return base::Fail(base::Sprintf("http: lookup %s: %s", dialHost, ec.message()));
    stream.emplace(ioc);
    stream->expires_at(deadline);
    ec = Run([&](auto h) { stream->async_connect(eps, [h](boost::system::error_code e, const auto&) mutable { h(e); }); });
    if (ec) {
      // DoUntil takes a present stream as a reusable connection, so a failed one must not stay.
      stream.reset();
      if (ec == beast::error::timeout) return base::Fail(Failure("connect", ec));
      return base::Fail(base::Sprintf("http: connect %s: %s", JoinHostPort(dialHost, port), ec.message()));
    }
    boost::system::error_code nd;
    stream->socket().set_option(tcp::no_delay(true), nd);
    return base::Ok();
  }
};

Client::Client(std::string host, uint16_t port, ClientOptions opt) : impl_(std::make_unique<Impl>()) {
  impl_->host = host;
  impl_->dialHost = host;
  // The resolver wants "::1" without brackets; JoinHostPort puts them back for the Host field.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') impl_->dialHost = host.substr(1, host.size() - 2);
  impl_->port = port;
  impl_->opt = opt;
}

Client::~Client() = default;

void Client::Close() {
  std::lock_guard<std::mutex> l(mu_);
  impl_->Drop();
}

void Client::Abort() {
  Impl* im = impl_.get();
  // Done without mu_, as the running call holds it. The flag is set before posting so that the
  // handler finds it.
  im->aborted.store(true);
  // Runs on the thread that drives the call; a stale one finds the flag
  // cleared and does nothing.
  net::post(im->ioc, [im] {
    if (im->aborted.load() && im->stream) im->stream->cancel();
  });
}

// Until this is called, each new call ends with ErrAborted as well, because Run refuses to start
// anything.
void Client::ResetAbort() { impl_->aborted.store(false); }

base::Result<ClientResponse> Client::Do(std::string_view method, std::string_view target,
                                        const std::vector<Field>& fields, std::string_view body) {
  // The limit starts before DoUntil takes mu_, so time spent waiting for another call on this
  // client counts.
  return DoUntil(std::chrono::steady_clock::now() + impl_->opt.timeout, method, target, fields, body);
}

base::Result<ClientResponse> Client::Do(std::string_view method, std::string_view target,
                                        const std::vector<Field>& fields, std::string_view body,
                                        std::chrono::milliseconds timeout) {
  return DoUntil(std::chrono::steady_clock::now() + timeout, method, target, fields, body);
}

base::Result<ClientResponse> Client::DoUntil(std::chrono::steady_clock::time_point deadline,
                                             std::string_view method, std::string_view target,
                                             const std::vector<Field>& fields, std::string_view body) {
  std::lock_guard<std::mutex> l(mu_);
  Impl& im = *impl_;
  im.callMs = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
  // An abort surfaces as whatever error the interrupted step gave; this turns it into ErrAborted.
  auto fail = [&](base::Error e) -> base::Result<ClientResponse> {
    if (im.aborted.load()) {
      im.Drop();
      return base::Fail(ErrAborted);
    }
    return base::Fail(std::move(e));
  };

  bhttp::request<bhttp::string_body> req;
  bhttp::verb verb = bhttp::string_to_verb(B(method));
  if (verb == bhttp::verb::unknown) {
    req.method_string(B(method));
  } else {
    req.method(verb);
  }
  req.target(B(target));
  req.version(11);
  req.set(bhttp::field::host, JoinHostPort(im.dialHost, im.port));
  req.set(bhttp::field::user_agent, "quarlex");
  for (const Field& f : fields) req.set(B(f.name), B(f.value));
  req.keep_alive(im.opt.keep_alive);
  req.body() = std::string(body);
  // Comes after the body is set, because it derives Content-Length from it.
  req.prepare_payload();

  // At most two passes. Only a connection kept from an earlier call earns a retry, and only on the
  // first pass: Drop empties stream, so the second pass connects afresh with reused false. A
  // timeout or abort is final, and both passes share one deadline.
  for (int attempt = 0;; ++attempt) {
    bool reused = im.stream.has_value();
    if (!reused) {
      if (auto s = im.Connect(deadline); !s) return fail(s.error());
    }
    // A reused stream still carries the previous call's deadline.
    im.stream->expires_at(deadline);
    auto ec = im.Run([&](auto h) { bhttp::async_write(*im.stream, req, h); });
    if (ec) {
      im.Drop();
      if (reused && attempt == 0 && ec != beast::error::timeout && !im.aborted.load()) continue;
      return fail(im.Failure("write", ec));
    }
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(1u << 20);
    // The answer to HEAD has a length but no body.
    parser.skip(verb == bhttp::verb::head);
    if (im.opt.max_body) {
      parser.body_limit(im.opt.max_body);
    } else {
      // Not boost::none: this Beast compares a Content-Length against an
      // absent limit as "too large".
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    }
    // The header first: reading the whole message at once does not report
    // a Content-Length beyond the body limit with this Beast.
    ec = im.Run([&](auto h) { bhttp::async_read_header(*im.stream, im.buf, parser, h); });
    // The header alone may complete the message, as with HEAD or a 204 answer.
    if (!ec && !parser.is_done()) ec = im.Run([&](auto h) { bhttp::async_read(*im.stream, im.buf, parser, h); });
    if (ec) {
      // The server may close an idle connection just as the request goes out; then no byte of an
      // answer arrives. With part of an answer in hand the request is not sent again.
      bool nothing = !parser.got_some();
      im.Drop();
      if (reused && attempt == 0 && nothing && ec != beast::error::timeout && !im.aborted.load()) continue;
      if (ec == bhttp::error::body_limit) {
        return fail(base::Error::WrapWithCode(ErrBodyTooLarge.Message(), ErrBodyTooLarge,
                                              static_cast<int64_t>(parser.get().result_int())));
      }
      return fail(im.Failure("read", ec));
    }
    auto& res = parser.get();
    ClientResponse out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) out.fields.push_back(Field{S(f.name_string()), S(f.value())});
    out.body = std::move(res.body());
    if (!res.keep_alive() || !im.opt.keep_alive) im.Drop();
    return out;
  }
}

}  // namespace quarlex::http
