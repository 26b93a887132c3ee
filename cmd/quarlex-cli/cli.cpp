/*
 * Turns a command line into one JSON-RPC request to a node and the reply into an exit status with
 * output and error text. Run parses the options, gathers parameters from the arguments and
 * optionally from stdin, settles the port and credentials, and posts the body built by
 * RequestBody. Answer then interprets the reply. Results travel as an Outcome, so nothing here
 * prints or exits; status 1 marks a failed call and 2 wrong usage.
 */
#include "cmd/quarlex-cli/cli.h"

#include "consensus/network.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/http/client.h"
#include "internal/json/json.h"
#include "internal/options/options.h"
#include "internal/platform/platform.h"
#include "internal/version/version.h"

namespace quarlex::cli {

namespace {

// The last member of that name (without regard to case), null included.
const json::Value* Member(const json::Value& obj, std::string_view name) {
  // The scan goes on past a match, so with {"error":null,"Error":{}} the second member is
  // returned.
  const json::Value* found = nullptr;
  for (const auto& m : obj.Members()) {
    if (base::EqualFold(m.key, name)) found = &m.value;
  }
  return found;
}

Outcome Failure(std::string_view text) { return Outcome{1, "", "error: " + std::string(text) + "\n"}; }

constexpr std::string_view kUsage = "usage: quarlex-cli [options] method [params...]   (try: quarlex-cli help)\n";

}  // namespace

std::string ParamJSON(std::string_view arg) {
  // A 64-digit hash made up only of decimal digits would also be a valid JSON number, so any
  // argument of that length is sent as a string. Otherwise 110 stays a number, while abc is not
  // JSON and gets quoted.
  if (arg.size() != 64 && json::Valid(arg)) return json::Compact(arg);
  std::string out;
  json::AppendQuoted(out, arg);
  return out;
}

std::string RequestBody(std::string_view method, const std::vector<std::string>& params) {
  json::Writer w;
  w.StartObject();
  w.Key("id");
  w.String("quarlex-cli");
  w.Key("jsonrpc");
  w.String("1.0");
  w.Key("method");
  w.String(method);
  w.Key("params");
  w.StartArray();
  // ParamJSON returns finished JSON, so it goes in raw; writing it as a string would quote it a
  // second time.
  for (const std::string& p : params) w.Raw(ParamJSON(p));
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::pair<std::string, std::string> SplitCookie(std::string_view content) {
  std::string_view t = base::TrimSpace(content);
  // Only the first colon splits, so a password may contain colons. Without one, the whole text is
  // the user and the password is empty.
  size_t colon = t.find(':');
  if (colon == std::string_view::npos) return {std::string(t), std::string()};
  return {std::string(t.substr(0, colon)), std::string(t.substr(colon + 1))};
}

// Reads in blocks and carries an unfinished line over to the next one, so memory per line is
// bounded by maxLine. On failure, args keeps the lines already added.
base::Status ReadStdinLines(std::istream& in, std::vector<std::string>& args, size_t maxLine) {
  std::string line;
  int64_t n = 0;
  char buf[65536];
  bool any = false;
  for (;;) {
    in.read(buf, sizeof buf);
    std::streamsize got = in.gcount();
    if (got <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(got));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      // The extra byte leaves room for a '\r' that is removed later. With maxLine 5, "abcde\r"
      // passes here and is cut to five, while "abcdef" passes here but fails the exact check
      // below.
      if (line.size() + part.size() > maxLine + 1) {
        return base::Fail(base::Sprintf("-stdin line %d is longer than %d bytes", n + 1, static_cast<int64_t>(maxLine)));
      }
      line.append(part);
      any = true;
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > maxLine) {
        return base::Fail(base::Sprintf("-stdin line %d is longer than %d bytes", n + 1, static_cast<int64_t>(maxLine)));
      }
      ++n;
      args.push_back(std::move(line));
      // A moved-from string has an unspecified value, so it is cleared before the next line.
      line.clear();
      any = false;
    }
  }
  // Keeps a last line that has no newline: "a\nb" gives two entries, "a\n" gives one.
  if (any) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > maxLine) {
      return base::Fail(base::Sprintf("-stdin line %d is longer than %d bytes", n + 1, static_cast<int64_t>(maxLine)));
    }
    args.push_back(std::move(line));
  }
  return base::Ok();
}

Outcome Answer(int httpStatus, std::string_view body) {
  // Checked before parsing, so this message does not depend on the body. Other statuses are not
  // judged by themselves: a JSON error sent with status 500 is still read as an error.
  if (httpStatus == 401) return Failure("incorrect rpcuser or rpcpassword (authorization failed)");
  auto notReply = [&] { return Failure(base::Sprintf("http %d: %s", httpStatus, base::TrimSpace(body))); };
  auto doc = json::Parse(body);
  if (!doc || !doc->Root().IsObject()) return notReply();
  const json::Value* err = Member(doc->Root(), "error");
  const json::Value* result = Member(doc->Root(), "result");
  if (err != nullptr && !err->IsNull()) {
    if (!err->IsObject()) return notReply();
    const json::Value* code = Member(*err, "code");
    const json::Value* msg = Member(*err, "message");
    int64_t c = 0;
    if (code != nullptr && !code->IsNull()) {
      if (!code->IsNumber()) return notReply();
      const std::string& t = code->Text();
      size_t pos = 0;
      try {
        c = std::stoll(t, &pos);
      } catch (...) {
        return notReply();
      }
      // stoll stops at the first character it cannot use, so 1.5 would pass as 1 without this
      // check. Numbers out of range throw and are caught above.
      if (pos != t.size()) return notReply();
    }
    std::string m;
    if (msg != nullptr && !msg->IsNull()) {
      if (!msg->IsString()) return notReply();
      m = msg->Text();
    }
    return Outcome{1, "", base::Sprintf("error code: %d\nerror message:\n%s\n", c, m)};
  }
  // A reply without "result" is no reply of a node.
  if (result == nullptr) return notReply();
  // Strings are printed without JSON quotes, ready for use in scripts; a null result prints
  // nothing and still succeeds.
  if (result->IsString()) return Outcome{0, result->Text() + "\n", ""};
  if (result->IsNull()) return Outcome{0, "", ""};
  auto pretty = json::Indent(result->Raw());
  if (!pretty) return Outcome{0, std::string(result->Raw()) + "\n", ""};
  return Outcome{0, *pretty + "\n", ""};
}

Outcome Run(const std::vector<std::string>& args, std::istream& in) {
  std::string network, datadir, rpcconnect, rpcuser, rpcpassword;
  bool testnet = false, regtest = false, useStdin = false, showVersion = false;
  int rpcport = 0;
  std::string parserOut;
  options::FlagSet fs("quarlex-cli");
  // The parser's text is collected so that it can be returned in the Outcome.
  fs.SetOutput([&](std::string_view s) { parserOut.append(s); });
  fs.String(&network, "network", "mainnet", "network: mainnet, testnet or regtest");
  fs.Bool(&testnet, "testnet", false, "shortcut for -network testnet");
  fs.Bool(&regtest, "regtest", false, "shortcut for -network regtest");
  fs.String(&datadir, "datadir", "", "node data directory (for the .cookie file)");
  fs.String(&rpcconnect, "rpcconnect", "127.0.0.1", "RPC host");
  fs.Int(&rpcport, "rpcport", 0, "RPC port (default per network)");
  fs.String(&rpcuser, "rpcuser", "", "RPC user");
  fs.String(&rpcpassword, "rpcpassword", "", "RPC password");
  fs.Bool(&useStdin, "stdin", false, "read extra params from stdin, one per line");
  fs.Bool(&showVersion, "version", false, "print the version and exit");
  if (auto st = fs.Parse(args); !st) {
    if (st.error().Is(options::ErrHelp)) return Outcome{0, "", parserOut};
    return Outcome{2, "", parserOut};
  }
  if (showVersion) return Outcome{0, version::Line("quarlex-cli") + "\n", ""};

  // -regtest wins over -testnet, and both win over -network.
  std::string net = regtest ? "regtest" : testnet ? "testnet" : network;
  auto params = consensus::ParamsFor(net);
  if (!params) return Failure(params.error().Message());

  std::vector<std::string> rest = fs.Args();
  if (useStdin) {
    // Lines from stdin are added after the arguments, so if no method was given the first line
    // becomes the method.
    if (auto st = ReadStdinLines(in, rest); !st) return Failure(st.error().Message());
  }
  if (rest.empty()) return Outcome{2, "", std::string(kUsage)};

  int64_t port = rpcport != 0 ? rpcport : (*params)->RPCPort;
  // The port is checked at full width, before the cast to 16 bits below could wrap it.
  if (auto st = http::CheckHostPort(rpcconnect, port); !st) return Failure(st.error().Message());

  std::string user = rpcuser, password = rpcpassword;
  // The user name alone decides: when it is empty, the cookie supplies both user and password.
  if (rpcuser.empty()) {
    std::string dir = datadir.empty() ? platform::DefaultDataDir((*params)->Name) : datadir;
    auto content = platform::ReadFile(platform::JoinPath(dir, ".cookie"));
    if (!content) return Failure(base::Errorf("no -rpcuser and cannot read cookie: %w", content.error()).Message());
    std::tie(user, password) = SplitCookie(*content);
  }

  std::string method = rest.front();
  std::vector<std::string> ps(rest.begin() + 1, rest.end());
  std::string body = RequestBody(method, ps);

  http::ClientOptions co;
  co.timeout = std::chrono::seconds(600);
  co.keep_alive = false;
  http::Client client(rpcconnect, static_cast<uint16_t>(port), co);
  auto r = client.Post("/", {{"Authorization", http::BasicAuthValue(user, password)},
                             {"Content-Type", "application/json"}},
                       body);
  if (!r) return Failure(r.error().Message());
  return Answer(r->status, r->body);
}

}  // namespace quarlex::cli
