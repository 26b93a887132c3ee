/*
 * Checks the client from its separate steps up to whole runs. The first four tests hand literal
 * input to the argument conversion, cookie splitting, stdin reading and answer formatting. The
 * last two go through Run: one against a loopback HTTP server that records the latest
 * Authorization header and body, the other with options that end the run before a request is
 * needed. Run returns its output and status as values, so no process is started here.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "cmd/quarlex-cli/cli.h"
#include "internal/http/client.h"
#include "internal/http/http.h"
#include "internal/testproc/testproc.h"

namespace quarlex::cli {
namespace {

TEST(CliParams, Conversions) {
  const std::string hash64 = "00000000000000000000000000000000000000000000000000000000000000ff";
  // Valid as a JSON number, so only its length makes it a string; the same digit repeated 63 or 65
  // times stays a number.
  const std::string digits64(64, '7');
  // 1 + 60 + 3 bytes. The size is asserted because at 63 or 65 bytes the text would go in as an
  // array and the case would no longer reach the length rule.
  const std::string array64 = "[" + std::string(60, '1') + ",2]";  // 64 bytes of valid JSON
  ASSERT_EQ(array64.size(), 64u);
  struct Case {
    std::string arg;
    std::string json;
  } cases[] = {
      {hash64, "\"" + hash64 + "\""},
      {digits64, "\"" + digits64 + "\""},
      {std::string(63, '7'), std::string(63, '7')},
      {std::string(65, '7'), std::string(65, '7')},
      {array64, "\"" + array64 + "\""},
      {"true", "true"},
      {"null", "null"},
      {"", "\"\""},
      {"12", "12"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"1.50000000", "1.50000000"},
      {" [1, {\"a\" : 2}] ", "[1,{\"a\":2}]"},
      {"\"quoted\"", "\"quoted\""},
      {"label with \"quotes\"", "\"label with \\\"quotes\\\"\""},
      // A literal beyond the double range is still one JSON value.
      {"1e400", "1e400"},
      {"01", "\"01\""},
      {"{", "\"{\""},
      {"\xff", "\"\\ufffd\""},
  };
  // Literals keep their spelling: 1.50000000 keeps its zeros and the 30-digit integer is not
  // rounded through a double. Text that fails to parse becomes a string, such as 01 with its
  // leading zero, and the byte 0xff, which is not UTF-8, turns into the replacement character's
  // escape.
  for (const auto& c : cases) EXPECT_EQ(ParamJSON(c.arg), c.json) << c.arg;
  EXPECT_EQ(RequestBody("getblockhash", {"0"}),
            R"({"id":"quarlex-cli","jsonrpc":"1.0","method":"getblockhash","params":[0]})");
  // A call without parameters still carries an empty array.
  EXPECT_EQ(RequestBody("uptime", {}), R"({"id":"quarlex-cli","jsonrpc":"1.0","method":"uptime","params":[]})");
}

TEST(CliCookie, Split) {
  // Trimming comes before the split, otherwise the line end would become part of the password.
  EXPECT_EQ(SplitCookie("__cookie__:abc\n"), std::make_pair(std::string("__cookie__"), std::string("abc")));
  EXPECT_EQ(SplitCookie("  user  "), std::make_pair(std::string("user"), std::string()));
  // Only the first colon separates, so a password may contain colons itself.
  EXPECT_EQ(SplitCookie("u:pa:ss"), std::make_pair(std::string("u"), std::string("pa:ss")));
  EXPECT_EQ(SplitCookie(""), std::make_pair(std::string(), std::string()));
}

TEST(CliStdin, Lines) {
  // The entry already present must survive, since lines are appended after it.
  std::vector<std::string> args = {"first"};
  // Three edge cases in one input: a "\r\n" ending, an empty line that counts as an empty
  // argument, and a last line without a line end.
  std::istringstream in("a\r\n\nlast");
  ASSERT_TRUE(ReadStdinLines(in, args));
  EXPECT_EQ(args, (std::vector<std::string>{"first", "a", "", "last"}));
  std::istringstream big(std::string(10, 'x') + "\n" + std::string(11, 'y') + "\nz\n");
  std::vector<std::string> got;
  auto st = ReadStdinLines(big, got, 10);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "-stdin line 2 is longer than 10 bytes");
  // The limit also holds for a final line that has no line end.
  std::istringstream lastBig(std::string(11, 'y'));
  EXPECT_FALSE(ReadStdinLines(lastBig, got, 10));
}

// The cases fix an order of precedence. Status 401 decides before the body counts, even if it
// holds a result. Next, an error object with code and message wins over a result, whatever the
// other HTTP status. A body that is no usable answer is shown trimmed after its HTTP status.
TEST(CliAnswer, Forms) {
  struct Case {
    int status;
    std::string body;
    int exit;
    std::string out, err;
  } cases[] = {
      {200, R"({"result":"text","error":null,"id":1})", 0, "text\n", ""},
      {200, R"({"result":null,"error":null,"id":1})", 0, "", ""},
      {200, R"({"result":5,"error":null})", 0, "5\n", ""},
      {200, R"({"result":{"a":1.50000000,"b":[]},"error":null})", 0, "{\n  \"a\": 1.50000000,\n  \"b\": []\n}\n", ""},
      {200, R"({"Result":[1,"x"]})", 0, "[\n  1,\n  \"x\"\n]\n", ""},
      {404, R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":1})", 1, "",
       "error code: -32601\nerror message:\nMethod not found\n"},
      {500, R"({"result":7,"error":{"code":-8,"message":"a\nb"}})", 1, "", "error code: -8\nerror message:\na\nb\n"},
      {401, R"({"result":1,"error":null})", 1, "", "error: incorrect rpcuser or rpcpassword (authorization failed)\n"},
      {502, "  <html>bad gateway</html>\n", 1, "", "error: http 502: <html>bad gateway</html>\n"},
      {200, R"({"error":null,"id":1})", 1, "", "error: http 200: {\"error\":null,\"id\":1}\n"},
      {200, "", 1, "", "error: http 200: \n"},
      {200, R"({"result":1)", 1, "", "error: http 200: {\"result\":1\n"},
      {200, "[1]", 1, "", "error: http 200: [1]\n"},
      {200, R"({"result":1,"error":"oops"})", 1, "", "error: http 200: {\"result\":1,\"error\":\"oops\"}\n"},
  };
  // On success a string is printed without quotes, null prints nothing, and arrays and objects are
  // indented by two spaces. "Result" is accepted for "result", so member names match regardless of
  // case.
  for (const auto& c : cases) {
    Outcome o = Answer(c.status, c.body);
    EXPECT_EQ(o.status, c.exit) << c.body;
    EXPECT_EQ(o.out, c.out) << c.body;
    EXPECT_EQ(o.err, c.err) << c.body;
  }
}

// A loopback server giving replies a node never gives.
TEST(CliRun, OddServers) {
  // Overwritten by the handler on each request, so after a run they describe that run's call.
  std::string lastAuth, lastBody;
  auto srv = http::Server::Listen("127.0.0.1:0", [&](const http::Request& r, http::Response& w) {
    lastAuth = std::string(r.Get("Authorization").value_or(""));
    lastBody = r.body;
    // The reply is chosen by the quoted method name in the raw body, which saves parsing the
    // request.
    if (r.body.find("\"html\"") != std::string::npos) {
      w.status = 502;
      w.body = "<html><body>502 Bad Gateway</body></html>";
    } else if (r.body.find("\"noresult\"") != std::string::npos) {
      w.body = R"({"error":null,"id":"quarlex-cli"})";
    } else if (r.body.find("\"refuse\"") != std::string::npos) {
      w.status = 401;
      // A tempting result under status 401: the client must report the refusal and not print it.
      w.body = R"({"result":"welcome","error":null})";
    } else {
      w.body = R"({"result":{"a":1.50000000,"b":[]},"error":null,"id":"quarlex-cli"})";
    }
  });
  ASSERT_TRUE(srv);
  (*srv)->Start();
  // Port 0 let the system choose, so the real port is read back from the server's address.
  const std::string port = std::to_string(http::SplitHostPort((*srv)->Addr())->second);
  auto run = [&](std::vector<std::string> extra) {
    // Giving -rpcuser keeps these runs independent of a cookie file.
    std::vector<std::string> args = {"-rpcport=" + port, "-rpcuser=u", "-rpcpassword="};
    args.insert(args.end(), extra.begin(), extra.end());
    std::istringstream in;
    return cli::Run(args, in);
  };
  Outcome html = run({"html"});
  EXPECT_EQ(html.status, 1);
  EXPECT_EQ(html.err, "error: http 502: <html><body>502 Bad Gateway</body></html>\n");
  Outcome nr = run({"noresult"});
  EXPECT_EQ(nr.status, 1);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(nr.err.rfind("error: http 200: ", 0), 0u);
  Outcome ref = run({"refuse"});
  EXPECT_EQ(ref.status, 1);
  EXPECT_EQ(ref.err, "error: incorrect rpcuser or rpcpassword (authorization failed)\n");
  Outcome ok = run({"pretty", "1.50000000", "123456789012345678901234567890"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "{\n  \"a\": 1.50000000,\n  \"b\": []\n}\n");
  // The numbers must reach the wire unquoted and digit for digit as typed.
  EXPECT_EQ(lastBody,
            R"({"id":"quarlex-cli","jsonrpc":"1.0","method":"pretty","params":[1.50000000,123456789012345678901234567890]})");
  EXPECT_EQ(lastAuth, http::BasicAuthValue("u", ""));
  // An empty user and password from a cookie still send the header ("Og==").
  testproc::TempDir tmp;
  const std::string dir = tmp.Path();
  { FILE* f = std::fopen((dir + "/.cookie").c_str(), "w"); std::fputs(":\n", f); std::fclose(f); }
  std::istringstream in;
  // Without -rpcuser the cookie is read. Its ":" splits into two empty strings, and joining them
  // for the header gives ":" again, which is "Og==" in Base64.
  EXPECT_EQ(cli::Run({"-rpcport=" + port, "-datadir=" + dir, "x"}, in).status, 0);
  EXPECT_EQ(lastAuth, "Basic Og==");
  (*srv)->Shutdown(std::chrono::seconds(1));
}

TEST(CliRun, BadHostPortAndOptions) {
  // One empty stream serves all the runs, as none of them passes -stdin.
  std::istringstream in;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errStart;
  } cases[] = {
      {{"-rpcuser=u", "-rpcconnect=::1", "uptime"}, 1, "error: invalid host \"::1\""},
      {{"-rpcuser=u", "-rpcconnect=a/b", "uptime"}, 1, "error: invalid host"},
      {{"-rpcuser=u", "-rpcconnect=u@h", "uptime"}, 1, "error: invalid host"},
      {{"-rpcuser=u", "-rpcconnect=a b", "uptime"}, 1, "error: invalid host"},
      {{"-rpcuser=u", "-rpcport=-1", "uptime"}, 1, "error: invalid port -1"},
      {{"-rpcuser=u", "-rpcport=70000", "uptime"}, 1, "error: invalid port 70000"},
      {{"-network=nonet", "uptime"}, 1, "error: unknown network \"nonet\""},
      {{"-rpcuser=u"}, 2, "usage: quarlex-cli [options] method [params...]   (try: quarlex-cli help)\n"},
      {{"-nosuchoption", "uptime"}, 2, "flag provided but not defined: -nosuchoption"},
      {{"-regtest", "-datadir=/nonexistent/dir", "uptime"}, 1, "error: no -rpcuser and cannot read cookie: "},
      {{"-regtest", "-datadir=/", "-rpcport=1", "uptime"}, 1, "error: no -rpcuser and cannot read cookie: "},
  };
  // Status 2 marks a wrong command line, 1 a call that could not be made. Only the start of the
  // message is compared, because the cookie errors go on with a cause that varies.
  for (const auto& c : cases) {
    Outcome o = cli::Run(c.args, in);
    EXPECT_EQ(o.status, c.status) << c.args[0];
    EXPECT_EQ(o.err.rfind(c.errStart, 0), 0u) << o.err;
  }
  // The same unknown network fails in the table above, so -version must be answered before the
  // network is looked up.
  Outcome v = cli::Run({"-network=nonet", "-version"}, in);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("quarlex-cli 1.0.0-testnet4 (", 0), 0u) << v.out;
  // Help that was asked for is a success, yet its text goes to standard error.
  Outcome h = cli::Run({"-h"}, in);
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.err.find("read extra params from stdin, one per line"), std::string::npos);
}

}  // namespace
}  // namespace quarlex::cli
