/*
 * Turns the command line and an optional configuration file into one Options value. parseArgs
 * reads the command line once to find the file and the network, then rewrites the file's matching
 * entries as arguments, puts them before the real ones and parses the whole again, so the command
 * line has the last word. readConf does the line parsing, select picks the entries that apply to a
 * network, and ParseConf and ConfArgs offer the same steps to other callers. The network must be
 * settled before select runs, because it decides which section counts.
 */
#include "cmd/quarlexd/args.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/platform/platform.h"

namespace quarlex::quarlexd {

namespace {

// One entry of the file: the section it stands in ("" outside any), or the
// network of a qualified key, and whether it was qualified.
struct confEntry {
  // "port=1" under [test] gives section "test" and qualified false; "test.port=1" gives the same
  // section with qualified true, wherever in the file it stands.
  std::string section;
  bool qualified = false;
  std::string key;
  std::string value;
};

// A file that does not exist comes back as one without entries and not as an error, so the program
// runs without any configuration.
struct confFile {
  bool missing = false;
  std::vector<confEntry> entries;
};

base::Error readError(const std::string& path, int err) {
  return base::Error::New(base::Sprintf("read %s: %s", path, std::strerror(err)));
}

// Reads the whole file or fails at the first bad line, naming it as path:line. Entries keep the
// file's order, which later decides which of two values wins.
base::Result<confFile> readConf(const std::string& path) {
  confFile out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      out.missing = true;
      return out;
    }
    return base::Fail(base::Errorf("open %s: %s", path, std::strerror(errno)));
  }
  // Closes the descriptor on every return below, including those for parse errors.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{fd};
  struct stat st {};
  // Opening a directory read-only succeeds on POSIX systems, so it is caught here before the first
  // read.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return base::Fail(readError(path, EISDIR));

  std::string section;
  std::string line;
  int lineNo = 0;
  // Handles the line collected so far. The current section lives outside the lambda, so a header
  // stays in force until the next one.
  auto takeLine = [&]() -> base::Status {
    ++lineNo;
    if (line.find('\0') != std::string::npos) {
      return base::Fail(base::Errorf("%s:%d: binary data", path, lineNo));
    }
    std::string_view s = line;
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    // A # starts a comment anywhere in the line, even inside a value: "rpcpassword=ab#cd" sets
    // "ab".
    if (size_t hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
    s = base::TrimSpace(s);
    if (s.empty()) return base::Ok();
    if (s.front() == '[') {
      if (s.back() != ']') return base::Fail(base::Errorf("%s:%d: bad section header", path, lineNo));
      // "[ test ]" gives "test", and "[]" gives the empty name, which puts the lines after it
      // outside any section again.
      section = std::string(base::TrimSpace(s.substr(1, s.size() - 2)));
      return base::Ok();
    }
    std::string_view key = s;
    // A key without "=" counts as switched on, so "testnet" means the same as "testnet=1".
    std::string_view value = "1";
    // Splits at the first "=", so a value may contain more of them: "rpcpassword=a=b" sets "a=b".
    if (size_t eq = s.find('='); eq != std::string_view::npos) {
      key = s.substr(0, eq);
      value = base::TrimSpace(s.substr(eq + 1));
    }
    while (!key.empty() && key.front() == '-') key.remove_prefix(1);
    key = base::TrimSpace(key);
    if (key.empty()) return base::Fail(base::Errorf("%s:%d: empty key", path, lineNo));
    confEntry e;
    if (size_t dot = key.find('.'); dot != std::string_view::npos) {
      e.section = std::string(key.substr(0, dot));
      e.qualified = true;
      e.key = std::string(key.substr(dot + 1));
    } else {
      e.section = section;
      e.key = std::string(key);
    }
    e.value = std::string(value);
    out.entries.push_back(std::move(e));
    return base::Ok();
  };

  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is repeated and not reported as a failure.
      if (errno == EINTR) continue;
      return base::Fail(readError(path, errno));
    }
    if (n == 0) break;
    size_t pos = 0;
    while (pos < static_cast<size_t>(n)) {
      const char* nl =
          static_cast<const char*>(std::memchr(buf + pos, '\n', static_cast<size_t>(n) - pos));
      const size_t end = nl ? static_cast<size_t>(nl - buf) + 1 : static_cast<size_t>(n);
      // Appends up to and including the newline. A line cut by the end of the buffer stays in line
      // and is completed by the next read.
      line.append(buf + pos, end - pos);
      pos = end;
      // Checked after every append, so input without newlines cannot grow the string without
      // bound. takeLine has not counted this line yet, hence lineNo + 1 in the message.
      if (line.size() > MaxConfLine) {
        return base::Fail(
            base::Errorf("%s:%d: line longer than %d bytes", path, lineNo + 1, MaxConfLine));
      }
      if (nl) {
        if (auto st2 = takeLine(); !st2) return base::Fail(st2.error());
        line.clear();
      }
    }
  }
  // The last line may lack its newline and is still taken.
  if (!line.empty()) {
    if (auto st2 = takeLine(); !st2) return base::Fail(st2.error());
  }
  return out;
}

// Puts entries outside any section first and the network's own after them, so the specific value
// overrides the general one. For testnet, "port=1", then "port=2" under [test] and "port=3" under
// [main], yields port=1, port=2. Section names are compared as written, so [testnet] does not
// match "test".
std::vector<ConfPair> select(const confFile& f, const std::string& network) {
  const std::string want = confSection(network);
  std::vector<ConfPair> all, net;
  for (const auto& e : f.entries) {
    if (!e.qualified && e.section.empty()) {
      all.emplace_back(e.key, e.value);
    } else if (e.section == want) {
      net.emplace_back(e.key, e.value);
    }
  }
  all.insert(all.end(), net.begin(), net.end());
  return all;
}

// Joins each key and value into one argument, so an empty value or one that starts with a dash is
// not read as something else.
std::vector<std::string> asArgs(const std::vector<ConfPair>& pairs) {
  std::vector<std::string> out;
  out.reserve(pairs.size());
  for (const auto& [k, v] : pairs) out.push_back("-" + k + "=" + v);
  return out;
}

// The network named by the file's entries outside any section, with the
// command line's precedence; empty when they name none or cannot be read.
std::string topLevelNetwork(const confFile& f) {
  std::vector<std::string> args;
  for (const auto& e : f.entries) {
    // The network cannot be chosen from inside a section, since the choice decides which section
    // is read.
    if (e.qualified || !e.section.empty()) continue;
    if (e.key == "network" || e.key == "testnet" || e.key == "regtest") {
      args.push_back("-" + e.key + "=" + e.value);
    }
  }
  if (args.empty()) return {};
  std::string network;
  bool testnet = false, regtest = false;
  options::FlagSet fs("conf");
  // Silences this trial parse; its errors would otherwise be printed here and again by the full
  // one.
  fs.SetOutput([](std::string_view) {});
  fs.String(&network, "network", "", "");
  fs.Bool(&testnet, "testnet", false, "");
  fs.Bool(&regtest, "regtest", false, "");
  if (!fs.Parse(args)) return {};  // the full parse reports the bad value
  if (regtest) return "regtest";
  if (testnet) return "testnet";
  if (fs.Given("network")) return network;
  return {};
}

}  // namespace

// -regtest wins over -testnet, and both win over -network; topLevelNetwork follows the same order.
std::string Options::Network() const {
  if (regtest) return "regtest";
  if (testnet) return "testnet";
  return network;
}

// Binds every flag to a field of o by address, so o must stay in place until the returned set has
// finished parsing.
std::unique_ptr<options::FlagSet> newFlags(const std::string& program, Options& o) {
  auto fs = std::make_unique<options::FlagSet>(program);
  fs->String(&o.network, "network", "mainnet", "network: mainnet, testnet or regtest");
  fs->Bool(&o.testnet, "testnet", false, "shortcut for -network testnet");
  fs->Bool(&o.regtest, "regtest", false, "shortcut for -network regtest");
  fs->String(&o.datadir, "datadir", "",
             "data directory (default " + platform::DefaultDataDir("<network>") + ")");
  fs->String(&o.conf, "conf", "",
             "configuration file (default " + platform::DefaultConfPath() +
                 "); command-line flags override it");
  fs->Int(&o.port, "port", 0, "P2P port (default 7740 mainnet, 17740 testnet, 27740 regtest)");
  fs->Bool(&o.listen, "listen", true, "accept inbound P2P connections");
  fs->String(&o.bind, "bind", "0.0.0.0", "P2P listen address");
  fs->Int(&o.rpcport, "rpcport", 0,
          "RPC port (default 7741 mainnet, 17741 testnet, 27741 regtest)");
  fs->String(&o.rpcbind, "rpcbind", "127.0.0.1",
             "RPC listen address (keep 127.0.0.1 unless you know what you do)");
  fs->String(&o.rpcuser, "rpcuser", "", "RPC user (empty: cookie file <datadir>/.cookie)");
  fs->String(&o.rpcpassword, "rpcpassword", "", "RPC password");
  fs->Bool(&o.norpc, "norpc", false, "disable the RPC server");
  fs->Bool(&o.rpcallowremote, "rpcallowremote", false,
           "allow -rpcbind on an address that is not loopback (credentials travel in clear text)");
  fs->Bool(&o.nowallet, "nowallet", false, "disable the wallet");
  fs->String(&o.gbtalgo, "gbtalgo", "sha256d",
             "default algo of getblocktemplate when the request names none");
  fs->Int64(&o.prune, "prune", 0,
            "prune old block files to keep disk use near this many MiB (0 = off, minimum 550)");
  fs->Bool(&o.txindex, "txindex", true, "maintain the persistent transaction index");
  fs->Bool(&o.dnsseed, "dnsseed", true, "query DNS seeds for peers when the address book is empty");
  fs->Bool(&o.banloopback, "banloopback", false, "allow banning 127.0.0.1/::1 peers");
  fs->Bool(&o.version, "version", false, "print the version and exit");
  fs->List(&o.connect, "connect",
           "connect ONLY to this peer host:port (repeatable / comma separated)");
  fs->List(&o.addnode, "addnode", "also connect to this peer host:port (repeatable / comma separated)");
  fs->List(&o.seednode, "seednode",
           "ask this peer host:port for addresses once (repeatable / comma separated)");
  return fs;
}

// The main and test networks have short section names and an empty name counts as main; any other
// name, such as regtest, is its own section.
std::string confSection(const std::string& network) {
  if (network.empty() || network == "main" || network == "mainnet") return "main";
  if (network == "test" || network == "testnet") return "test";
  return network;
}

bool fileExists(const std::string& path) { return platform::FileExists(path); }

base::Result<std::vector<ConfPair>> ParseConf(const std::string& path, const std::string& network) {
  auto f = readConf(path);
  if (!f) return base::Fail(f.error());
  return select(*f, network);
}

base::Result<std::vector<std::string>> ConfArgs(const std::string& path,
                                                const std::string& network) {
  auto pairs = ParseConf(path, network);
  if (!pairs) return base::Fail(pairs.error());
  return asArgs(*pairs);
}

base::Result<Options> parseArgs(std::span<const std::string> args, options::FlagSet::Output out) {
  const std::string program = "quarlexd";
  Options cmd;
  auto fs = newFlags(program, cmd);
  if (out) fs->SetOutput(out);
  if (auto st = fs->Parse(args); !st) return base::Fail(st.error());

  std::string path;
  if (fs->Given("conf")) {
    path = cmd.conf;
    // A file named with -conf must exist, whereas an absent default file is accepted by readConf.
    if (!fileExists(path)) return base::Fail(base::Errorf("config file %s not found", path));
  } else {
    path = platform::DefaultConfPath();
    // quarlex.conf in the data directory is preferred over the default path, but just when
    // -datadir stands on the command line; a datadir set in a file does not lead to another file.
    if (fs->Given("datadir")) {
      const std::string inDir = platform::JoinPath(cmd.datadir, "quarlex.conf");
      if (fileExists(inDir)) path = inDir;
    }
  }

  auto file = readConf(path);
  if (!file) return base::Fail(file.error());

  // The network settles before any section is read, so that the section read
  // and the network that runs always agree.
  std::string network;
  // Any of the three flags, even -testnet=false, makes the command line decide. With "testnet=1"
  // in the file and -testnet=false given, the network is mainnet.
  const bool cmdNamesNetwork = fs->Given("regtest") || fs->Given("testnet") || fs->Given("network");
  if (cmdNamesNetwork) {
    network = cmd.Network();
  } else {
    network = topLevelNetwork(*file);
    if (network.empty()) network = cmd.Network();
  }

  const std::vector<std::string> fileArgs = asArgs(select(*file, network));
  Options result;
  if (fileArgs.empty()) {
    result = std::move(cmd);
  } else {
    std::vector<std::string> all = fileArgs;
    // File arguments go first so that later ones override them: "port=7000" in the file and -port
    // 8000 typed give -port=7000 -port 8000, and 8000 stays.
    all.insert(all.end(), args.begin(), args.end());
    // Parses into a fresh Options, so nothing carries over from the first pass.
    auto fs2 = newFlags(program, result);
    if (out) fs2->SetOutput(out);
    // The command line has already parsed on its own, so a failure here is reported under the
    // file's path.
    if (auto st = fs2->Parse(all); !st) return base::Fail(base::Errorf("%s: %w", path, st.error()));
  }
  // The merged flags can still disagree with the settled network: "testnet=1" in the file and
  // -network regtest leave testnet true, and Network() would then answer testnet. Resetting all
  // three fields makes it return the network whose section was read.
  result.regtest = network == "regtest";
  result.testnet = false;
  result.network = network;
  return result;
}

}  // namespace quarlex::quarlexd
