/*
 * Tests how quarlexd's configuration file is read and merged with the command line. The fixture
 * points XDG_CONFIG_HOME at a temporary directory, so a file a test writes as Quarlex/quarlex.conf
 * becomes the default one. Tests of the file format pass a path straight to ParseConf or ConfArgs,
 * while tests of the merge go through parse, which also collects the option parser's messages for
 * checks on the usage text. Several tests loop over a table of rows and rewrite the same file for
 * each row, so a row never sees the entries of the one before.
 */
#include "cmd/quarlexd/args.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/testproc/testproc.h"

namespace quarlex::quarlexd {
namespace {

namespace fs = std::filesystem;

// A temporary directory that also serves as the user's configuration
// directory, so the default configuration path lies inside it.
class ArgsTest : public ::testing::Test {
 protected:
  ArgsTest() {
    dir = tmp.Path();
    // The value is copied into a string before setenv runs, because the pointer from getenv may
    // not stay valid once the variable is changed.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) oldXdg = old;
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    // Only the directory is made here. A test that writes no quarlex.conf therefore runs with a
    // missing default file, which counts as an empty one.
    fs::create_directories(dir + "/Quarlex");
  }
  ~ArgsTest() override {
    // The environment belongs to the whole process, so the old state has to come back for later
    // tests. An empty optional means the variable was not set at all, which is different from set
    // to an empty text.
    if (oldXdg) {
      ::setenv("XDG_CONFIG_HOME", oldXdg->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

  std::string write(const std::string& name, const std::string& content) {
    const std::string p = dir + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before the path is handed out. NUL bytes and "\r\n" in content are written as they are.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string defaultConf() const { return dir + "/Quarlex/quarlex.conf"; }

  // Clears output first, so that after each call it holds the messages of that call alone.
  // Failures relies on this when it checks that no usage text was printed.
  base::Result<Options> parse(std::vector<std::string> args) {
    output.clear();
    return parseArgs(args, [this](std::string_view s) { output += s; });
  }

  testproc::TempDir tmp;
  std::string dir;
  std::optional<std::string> oldXdg;
  std::string output;
};

TEST_F(ArgsTest, ParseConfEntries) {
  struct row {
    std::string content;
    std::string network;
    std::vector<ConfPair> want;
  };
  // Values are cut at "#" and split from the key at the first "=", so "rpcuser = x = y" gives the
  // value "x = y" after trimming. A key without "=" gets "1". A qualifier ends at the first dot:
  // for network "a", "a.b.c=1" leaves the key "b.c".
  const row rows[] = {
      {"rpcpassword=a#b\n", "mainnet", {{"rpcpassword", "a"}}},
      {"rpcuser = x = y\r\n", "mainnet", {{"rpcuser", "x = y"}}},
      {"txindex\n", "mainnet", {{"txindex", "1"}}},
      {"-port=1\n--rpcport=2\n  # comment\n\n", "mainnet", {{"port", "1"}, {"rpcport", "2"}}},
      {"\"quoted\"=\"v\"\n", "mainnet", {{"\"quoted\"", "\"v\""}}},
      // The network's own entries come after the shared ones, in file order.
      {"[test]\nport=1\n[]\nbind=b\nmain.port=2\n", "mainnet", {{"bind", "b"}, {"port", "2"}}},
      {"[test]\nport=1\n[]\nbind=b\nmain.port=2\n", "testnet", {{"bind", "b"}, {"port", "1"}}},
      {"[test]\nport=1\nmain.port=2\n", "test", {{"port", "1"}}},
      {"[ regtest ]\nport=3\ntest.port=4\n", "regtest", {{"port", "3"}}},
      // Sections and qualifiers named by the long names are never read.
      {"[testnet]\nport=1\ntestnet.port=5\nmainnet.port=6\n", "testnet", {}},
      {"[mainnet]\nport=1\n", "", {}},
      {"[Main]\nport=1\n", "main", {}},
      {"last=no-line-end", "mainnet", {{"last", "no-line-end"}}},
      {"a.b.c=1\n", "a", {{"b.c", "1"}}},
  };
  for (const auto& r : rows) {
    const std::string p = write("c.conf", r.content);
    // The network goes in by its name, not its section: the rows for "mainnet" expect the entries
    // of main, and those for "testnet" the entries of [test].
    auto got = ParseConf(p, r.network);
    ASSERT_TRUE(got.has_value()) << r.content << ": " << got.error().Message();
    EXPECT_EQ(*got, r.want) << r.content;
  }
}

TEST_F(ArgsTest, ParseConfFailures) {
  struct row {
    std::string content;
    std::string message;  // after "<path>"
  };
  const row rows[] = {
      {"ok=1\n[test\n", ":2: bad section header"},
      {"=1\n", ":1: empty key"},
      {" -- =1\n", ":1: empty key"},
      {std::string("a=1\nb\0c=2\n", 10), ":2: binary data"},
      {std::string(65535, 'k') + "\n" + std::string(65536, 'k') + "\n",
       ":2: line longer than 65536 bytes"},
  };
  for (const auto& r : rows) {
    const std::string p = write("c.conf", r.content);
    auto got = ParseConf(p, "mainnet");
    ASSERT_FALSE(got.has_value()) << r.message;
    EXPECT_EQ(got.error().Message(), p + r.message);
  }
  // A line of exactly 64 KiB with its line end is allowed.
  const std::string p = write("c.conf", "k=" + std::string(65533, 'v') + "\n");
  // "k=" takes 2 bytes, the value 65533 and the line end 1, together 65536.
  EXPECT_TRUE(ParseConf(p, "mainnet").has_value());
  // Missing: empty; a directory: the read error with the path.
  auto missing = ParseConf(dir + "/none.conf", "mainnet");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  // On Linux a directory can be opened for reading and only the read itself fails, hence a message
  // that starts with "read".
  auto isDir = ParseConf(dir, "mainnet");
  ASSERT_FALSE(isDir.has_value());
  EXPECT_EQ(isDir.error().Message(), "read " + dir + ": Is a directory");
}

TEST_F(ArgsTest, ConfArgsForm) {
  const std::string p = write("c.conf", "--port = 5\nconnect=a:1,b:2\n");
  auto args = ConfArgs(p, "mainnet");
  ASSERT_TRUE(args.has_value());
  // However many dashes the file has, one comes out, and the spaces around "=" are gone. A list
  // stays one argument; splitting it at the commas is left to the option parser.
  EXPECT_EQ(*args, (std::vector<std::string>{"-port=5", "-connect=a:1,b:2"}));
}

TEST_F(ArgsTest, CommandLineAlone) {
  // Options end at the first argument that is not one, so "stray" keeps -nosuch from being looked
  // at. On its own -nosuch is an error, as Failures shows.
  auto o = parse({"-regtest", "-port", "9", "stray", "-nosuch"});
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  EXPECT_EQ(o->Network(), "regtest");
  EXPECT_EQ(o->port, 9);
  EXPECT_TRUE(o->listen);
  EXPECT_TRUE(o->txindex);
  // Options leaves rpcbind and gbtalgo empty by itself, so these two values show that parseArgs
  // applied the defaults.
  EXPECT_EQ(o->rpcbind, "127.0.0.1");
  EXPECT_EQ(o->gbtalgo, "sha256d");
}

TEST_F(ArgsTest, FileAndCommandLine) {
  struct row {
    std::string conf;
    std::vector<std::string> args;
    std::string network;
    int port;
    int rpcport;
    std::vector<std::string> connect;
    bool txindex;
  };
  // Single values are replaced by the command line, but lists grow: the file's a:1 and b:2 come
  // first, then c:3 from the arguments.
  const row rows[] = {
      {"[test]\nport=1\n[]\nmain.port=2\n", {}, "mainnet", 2, 0, {}, true},
      {"[test]\nport=1\n[]\nmain.port=2\n", {"-testnet"}, "testnet", 1, 0, {}, true},
      {"[testnet]\nport=1\n", {"-testnet"}, "testnet", 0, 0, {}, true},
      {"connect=a:1,b:2\nrpcport=1\n", {"-connect", "c:3", "-rpcport=2"}, "mainnet", 0, 2,
       {"a:1", "b:2", "c:3"}, true},
      {"txindex=0\n", {}, "mainnet", 0, 0, {}, false},
      {"txindex=0\n", {"-txindex"}, "mainnet", 0, 0, {}, true},
      // The network named outside any section chooses the section read.
      {"testnet=1\n[main]\nport=5\n[test]\nport=6\n", {}, "testnet", 6, 0, {}, true},
      {"network=regtest\n[regtest]\nport=7\n", {}, "regtest", 7, 0, {}, true},
      // The command line wins over the file's network.
      {"testnet=1\n[main]\nport=5\n[test]\nport=6\n", {"-network=mainnet"}, "mainnet", 5, 0, {},
       true},
      {"testnet=1\n[regtest]\nport=8\n", {"-regtest"}, "regtest", 8, 0, {}, true},
      // A network entry inside a section does not move the network.
      {"[main]\nregtest=1\nport=4\n", {}, "mainnet", 4, 0, {}, true},
  };
  for (const auto& r : rows) {
    write("Quarlex/quarlex.conf", r.conf);
    auto o = parse(r.args);
    ASSERT_TRUE(o.has_value()) << r.conf << ": " << o.error().Message();
    // Network() ranks testnet above -network. The row with "-network=mainnet" thus passes only if
    // testnet=1 from the file does not end up set in the result.
    EXPECT_EQ(o->Network(), r.network) << r.conf;
    EXPECT_EQ(o->port, r.port) << r.conf;
    EXPECT_EQ(o->rpcport, r.rpcport) << r.conf;
    EXPECT_EQ(o->connect, r.connect) << r.conf;
    EXPECT_EQ(o->txindex, r.txindex) << r.conf;
  }
}

TEST_F(ArgsTest, ConfigurationPathChoice) {
  write("Quarlex/quarlex.conf", "port=1\n");
  write("data/quarlex.conf", "port=2\n");
  write("other.conf", "port=3\n");
  fs::create_directories(dir + "/empty");
  struct row {
    std::vector<std::string> args;
    int port;
  };
  // Each file holds a different port, so the port tells which one was read: -conf comes first,
  // then quarlex.conf in the data directory, then the default file when the data directory has
  // none.
  const row rows[] = {
      {{}, 1},
      {{"-datadir", dir + "/data"}, 2},
      {{"-datadir", dir + "/empty"}, 1},
      {{"-datadir", dir + "/data", "-conf", dir + "/other.conf"}, 3},
  };
  for (const auto& r : rows) {
    auto o = parse(r.args);
    ASSERT_TRUE(o.has_value()) << o.error().Message();
    EXPECT_EQ(o->port, r.port);
  }
}

TEST_F(ArgsTest, Failures) {
  write("bad-section.conf", "[main\n");
  write("bad-key.conf", "nosuch=1\n");
  write("bad-value.conf", "port=x\n");
  write("version.conf", "version\n=2\n");
  struct row {
    std::vector<std::string> args;
    std::string message;
    bool usage;  // the option parser printed its usage text
  };
  // A directory given with -conf is "not found", whereas ParseConf would try to read it. Usage
  // text is expected when the option parser rejects an option, even one from the file, but not
  // when the file is missing or malformed.
  const row rows[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch", true},
      {{"-port=x"}, "invalid value \"x\" for flag -port: parse error", true},
      {{"-conf", dir + "/missing.conf"}, "config file " + dir + "/missing.conf not found", false},
      {{"-conf", dir}, "config file " + dir + " not found", false},
      {{"-conf", dir + "/bad-section.conf"}, dir + "/bad-section.conf:1: bad section header", false},
      {{"-conf", dir + "/bad-key.conf"},
       dir + "/bad-key.conf: flag provided but not defined: -nosuch", true},
      {{"-conf", dir + "/bad-value.conf"},
       dir + "/bad-value.conf: invalid value \"x\" for flag -port: parse error", true},
      // A broken file fails before -version is looked at.
      {{"-version", "-conf", dir + "/version.conf"}, dir + "/version.conf:2: empty key", false},
  };
  for (const auto& r : rows) {
    auto o = parse(r.args);
    ASSERT_FALSE(o.has_value()) << r.message;
    EXPECT_EQ(o.error().Message(), r.message);
    EXPECT_EQ(output.find("Usage of quarlexd:") != std::string::npos, r.usage) << output;
  }
}

TEST_F(ArgsTest, HelpRequest) {
  auto o = parse({"-help"});
  ASSERT_FALSE(o.has_value());
  // A request for help comes back as an error, so a caller has to test for ErrHelp before treating
  // the result as a failure.
  EXPECT_TRUE(o.error().Is(options::ErrHelp));
  EXPECT_NE(output.find("  -gbtalgo string\n    \tdefault algo of getblocktemplate when the request "
                        "names none (default \"sha256d\")\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("configuration file (default " + defaultConf() +
                        "); command-line flags override it"),
            std::string::npos);
}

TEST(ConfSection, Names) {
  EXPECT_EQ(confSection(""), "main");
  EXPECT_EQ(confSection("main"), "main");
  EXPECT_EQ(confSection("mainnet"), "main");
  EXPECT_EQ(confSection("test"), "test");
  EXPECT_EQ(confSection("testnet"), "test");
  EXPECT_EQ(confSection("regtest"), "regtest");
  // Names are compared with their case, so "Mainnet" is not taken for main.
  EXPECT_EQ(confSection("Mainnet"), "Mainnet");
}

}  // namespace
}  // namespace quarlex::quarlexd
