/*
 * Checks the option parser from the outside, through FlagSet and the variables it fills. Each case
 * builds a fresh fixture with one set of options, parses a short argument list, then compares the
 * targets, the remaining arguments or the captured output. The tables cover accepted forms and
 * exact error messages; the later tests cover integer limits, help, usage text, lists and Given.
 */
#include "internal/options/options.h"

#include <gtest/gtest.h>

#include <limits>

namespace quarlex::options {
namespace {

// The set keeps pointers to these members, and the output callback keeps this. That holds because
// FlagSet cannot be copied, so neither can the fixture, and it stays at one address.
struct fixture {
  std::string net;
  bool listen = false;
  bool regtest = false;
  int port = 0;
  int64_t prune = 0;
  std::vector<std::string> connect;
  std::string out;
  FlagSet fs{"prog"};

  fixture() {
    fs.String(&net, "network", "mainnet", "network name");
    // The one switch that defaults to true, so the tests can see a switch being turned off and its
    // default shown in the usage text.
    fs.Bool(&listen, "listen", true, "accept inbound");
    fs.Bool(&regtest, "regtest", false, "regression test");
    fs.Int(&port, "port", 0, "port");
    fs.Int64(&prune, "prune", 0, "prune MiB");
    fs.List(&connect, "connect", "peers");
    // Collects the output in a string, which keeps standard error quiet and lets the tests compare
    // it.
    fs.SetOutput([this](std::string_view s) { out += s; });
  }
};

TEST(Options, Forms) {
  struct row {
    std::vector<std::string> args;
    std::string net;
    bool listen;
    bool regtest;
    int port;
    std::vector<std::string> rest;
  };
  const row rows[] = {
      {{}, "mainnet", true, false, 0, {}},
      {{"-network=testnet"}, "testnet", true, false, 0, {}},
      {{"--network", "regtest"}, "regtest", true, false, 0, {}},
      {{"-network="}, "", true, false, 0, {}},
      {{"-listen=false", "-regtest"}, "mainnet", false, true, 0, {}},
      {{"-listen=0", "--regtest=1"}, "mainnet", false, true, 0, {}},
      // A switch never takes the next argument: "false" ends the options.
      {{"-regtest", "false", "-port=3"}, "mainnet", true, true, 0, {"false", "-port=3"}},
      {{"-port", "-5"}, "mainnet", true, false, -5, {}},
      {{"-port=+7", "x", "-port=9"}, "mainnet", true, false, 7, {"x", "-port=9"}},
      {{"--", "-port=9"}, "mainnet", true, false, 0, {"-port=9"}},
      {{"-", "-port=9"}, "mainnet", true, false, 0, {"-", "-port=9"}},
      {{"-port=1", "-port=2"}, "mainnet", true, false, 2, {}},
      {{"-network=a=b"}, "a=b", true, false, 0, {}},
  };
  for (const auto& r : rows) {
    // Made anew for each row, since a FlagSet accepts only one Parse and the targets must start
    // from their defaults.
    fixture f;
    ASSERT_TRUE(f.fs.Parse(r.args).has_value()) << f.out;
    EXPECT_EQ(f.net, r.net);
    EXPECT_EQ(f.listen, r.listen);
    EXPECT_EQ(f.regtest, r.regtest);
    EXPECT_EQ(f.port, r.port);
    EXPECT_EQ(f.fs.Args(), r.rest);
    // A successful parse prints nothing.
    EXPECT_TRUE(f.out.empty());
  }
}

TEST(Options, Errors) {
  struct row {
    std::vector<std::string> args;
    std::string message;
  };
  // The two range rows lie one above the maximum of int and of int64. The first fails the bounds
  // of the target type, the second already fails while the digits are converted.
  const row rows[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=0x10"}, "invalid value \"0x10\" for flag -port: parse error"},
      {{"-port=1.5"}, "invalid value \"1.5\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port=2147483648"}, "invalid value \"2147483648\" for flag -port: value out of range"},
      {{"-prune=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -prune: value out of range"},
      {{"-listen=yes"}, "invalid boolean value \"yes\" for -listen: parse error"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& r : rows) {
    fixture f;
    auto st = f.fs.Parse(r.args);
    ASSERT_FALSE(st.has_value()) << r.args[0];
    // Compared in full, so the wording of the messages, quotes included, is part of what callers
    // can rely on.
    EXPECT_EQ(st.error().Message(), r.message);
    // The message, then the usage text.
    EXPECT_EQ(f.out.rfind(r.message + "\nUsage of prog:\n", 0), 0u) << f.out;
  }
}

TEST(Options, IntegerLimits) {
  fixture f;
  // Both minimums must be accepted although their digits without the sign would be out of range.
  ASSERT_TRUE(f.fs.Parse(std::vector<std::string>{"-port=-2147483648",
                                                  "-prune=-9223372036854775808"}));
  EXPECT_EQ(f.port, std::numeric_limits<int>::min());
  EXPECT_EQ(f.prune, std::numeric_limits<int64_t>::min());
}

TEST(Options, HelpPrintsUsage) {
  for (const char* arg : {"-h", "-help", "--help"}) {
    fixture f;
    auto st = f.fs.Parse(std::vector<std::string>{arg});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrHelp));
    // Help prints the usage text alone, with no message line before it, unlike the failures above.
    EXPECT_EQ(f.out, f.fs.Usage());
  }
}

TEST(Options, UsageShowsKindsAndDefaults) {
  fixture f;
  const std::string u = f.fs.Usage();
  EXPECT_NE(u.find("  -network string\n    \tnetwork name (default \"mainnet\")\n"),
            std::string::npos)
      << u;
  EXPECT_NE(u.find("  -listen\n    \taccept inbound (default true)\n"), std::string::npos);
  // Defaults of false and 0 are left out, so the line ends right after the description.
  EXPECT_NE(u.find("  -regtest\n    \tregression test\n"), std::string::npos);
  EXPECT_NE(u.find("  -port int\n    \tport\n"), std::string::npos);
  // Sorted by name.
  EXPECT_LT(u.find("-connect"), u.find("-listen"));
}

TEST(Options, ListsSplitTrimAndAccumulate) {
  fixture f;
  // The first value yields a:1 and b:2 after trimming, with the empty pieces between and after the
  // commas dropped; the second occurrence appends c:3 and does not replace them.
  ASSERT_TRUE(f.fs.Parse(std::vector<std::string>{"-connect= a:1 ,,b:2,", "-connect", "c:3"}));
  EXPECT_EQ(f.connect, (std::vector<std::string>{"a:1", "b:2", "c:3"}));
  // Wraps the list already filled by the set, so String() joins the parsed items.
  MultiFlag m(&f.connect);
  EXPECT_EQ(m.String(), "a:1,b:2,c:3");
}

TEST(Options, GivenTracksOnlyParsedOptions) {
  fixture f;
  // The value equals the default, which shows that Given depends on the option being present and
  // not on a changed value.
  ASSERT_TRUE(f.fs.Parse(std::vector<std::string>{"-port=0"}));
  EXPECT_TRUE(f.fs.Given("port"));
  EXPECT_FALSE(f.fs.Given("network"));
}

}  // namespace
}  // namespace quarlex::options
