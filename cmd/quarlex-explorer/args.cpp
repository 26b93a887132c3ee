/*
 * Turns the explorer's command line into an Options value. parseArgs binds each field to a flag,
 * and two small adapters let duration and floating-point fields join the same flag set by writing
 * through pointers into the Options being filled. Duration text goes through parseDuration, which
 * adds up number and unit pairs in milliseconds. The options are returned only if parsing succeeds
 * and no argument is left over.
 */
#include "cmd/quarlex-explorer/args.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "internal/base/format.h"
#include "internal/options/options.h"
#include "internal/platform/platform.h"

namespace quarlex::explorercmd {

namespace {

// Holds a bare pointer, so the target must outlive the flag. A failed Set leaves the target as it
// was.
class DurationFlag final : public options::Value {
 public:
  explicit DurationFlag(std::chrono::milliseconds* t) : t_(t) {}
  base::Status Set(std::string_view text) override {
    auto d = parseDuration(text);
    if (!d) return base::Fail(d.error());
    *t_ = *d;
    return base::Ok();
  }
  std::string String() const override {
    auto ms = t_->count();
    // Whole seconds print as such: 90000 gives "90s", 1500 gives "1500ms". parseDuration reads
    // both forms back to the same value.
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
  }
  std::string Kind() const override { return "duration"; }

 private:
  std::chrono::milliseconds* t_;
};

class FloatFlag final : public options::Value {
 public:
  explicit FloatFlag(double* t) : t_(t) {}
  base::Status Set(std::string_view text) override {
    double v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops quietly at the first character it cannot use, so the end check is what
    // refuses "2.5x". It also accepts "inf" and "nan", hence isfinite.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v))
      return base::Fail(base::Sprintf("invalid number %q", text));
    *t_ = v;
    return base::Ok();
  }
  std::string String() const override { return base::Sprintf("%v", *t_); }
  std::string Kind() const override { return "float"; }

 private:
  double* t_;
};

}  // namespace

std::string defaultDataDir() {
  std::string cfg = platform::ConfigDir();
  if (!cfg.empty()) return platform::JoinPath(platform::JoinPath(cfg, "Quarlex"), "explorer");
  std::string home = platform::HomeDir();
  if (!home.empty()) return platform::JoinPath(platform::JoinPath(home, ".quarlex"), "explorer");
  return "explorer-data";
}

// Example: "1m30s" adds 1 * 60000 and 30 * 1000 to give 90000 ms. Units may come in any order and
// may repeat.
base::Result<std::chrono::milliseconds> parseDuration(std::string_view text) {
  auto bad = [&] { return base::Fail(base::Sprintf("invalid duration %q", text)); };
  if (text.empty()) return bad();
  double total = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
    // Signs and spaces are not digits, so "-1s" and "1m 2s" end here.
    if (i == start) return bad();
    double v = 0;
    auto r = std::from_chars(text.data() + start, text.data() + i, v);
    // The scan above lets several dots through; "1.2.3s" fails because the number ends before the
    // second dot.
    if (r.ec != std::errc() || r.ptr != text.data() + i) return bad();
    size_t u = i;
    while (i < text.size() && text[i] >= 'a' && text[i] <= 'z') ++i;
    // Takes the whole run of letters, so "ms" is not read as "m". A missing unit is empty and is
    // refused below, even for a lone "10".
    std::string_view unit = text.substr(u, i - u);
    double ms;
    if (unit == "ms") ms = 1;
    else if (unit == "s") ms = 1000;
    else if (unit == "m") ms = 60'000;
    else if (unit == "h") ms = 3'600'000;
    else return bad();
    total += v * ms;
  }
  // The negated comparison would refuse NaN as well as infinity. The bound lies below 2^53, so
  // whole milliseconds are exact in a double and fit the cast.
  if (!(total < 9e15)) return bad();
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(total)));
}

base::Result<Options> parseArgs(const std::vector<std::string>& args) {
  Options o;
  options::FlagSet fs("quarlex-explorer");
  fs.String(&o.rpc, "rpc", "http://127.0.0.1:7741/", "node JSON-RPC URL");
  fs.String(&o.rpcuser, "rpcuser", "", "RPC user");
  fs.String(&o.rpcpassword, "rpcpassword", "", "RPC password");
  fs.String(&o.rpccookie, "rpccookie", "", "RPC cookie file (<datadir>/.cookie) used when -rpcuser is empty");
  // Var takes no default value, so an absent flag leaves the initial value set in Options.
  fs.Var(std::make_unique<DurationFlag>(&o.rpctimeout), "rpctimeout", "timeout of one RPC call");
  fs.String(&o.listen, "listen", "127.0.0.1:8090", "HTTP listen address");
  fs.String(&o.datadir, "datadir", defaultDataDir(), "index directory");
  fs.Var(std::make_unique<DurationFlag>(&o.poll), "poll", "tip polling interval");
  fs.Var(std::make_unique<FloatFlag>(&o.apirate), "apirate", "API requests per second per IP");
  fs.Int(&o.apiburst, "apiburst", 20, "API burst per IP");
  fs.Bool(&o.trustproxy, "trustproxy", false,
          "use X-Forwarded-For for rate limiting (only behind a trusted reverse proxy)");
  fs.Bool(&o.version, "version", false, "print the version and exit");
  if (auto s = fs.Parse(args); !s) return base::Fail(s.error());
  // Parse accepts leftover words without complaint, so the message and usage are printed here.
  if (!fs.Args().empty()) {
    std::string msg = base::Sprintf("unexpected argument %q\n", fs.Args()[0]) + fs.Usage();
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    return base::Fail(base::Sprintf("unexpected argument %q", fs.Args()[0]));
  }
  return o;
}

}  // namespace quarlex::explorercmd
