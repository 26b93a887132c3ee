/*
 * Finds the quarlexd program, runs it as a child process and reports on it or stops it. Start
 * records the child and hands it to a detached thread that waits for its end, stores the result
 * and then closes an exit signal. Status and Stop learn from that signal whether the child still
 * runs. The state sits behind a shared pointer, so the thread can outlive the manager.
 */
#include "walletui/nodemanager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "internal/base/format.h"
#include "internal/context/context.h"
#include "internal/platform/child.h"
#include "internal/platform/platform.h"
#include "walletui/rpcclient.h"

namespace quarlex::walletui {
namespace {

constexpr const char* kProgram = "quarlexd";

bool executableFile(const std::string& path) {
  struct stat st{};
  // Directories often carry the execute bit as well, so the regular file test is needed.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Closed once when the child has ended.
struct exitSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  void close() {
    std::lock_guard lk(mu);
    closed = true;
    cv.notify_all();
  }
  bool isClosed() {
    std::lock_guard lk(mu);
    return closed;
  }
  // Returns at once if the signal is already closed; false means the time ran out.
  bool waitFor(std::chrono::nanoseconds d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [this] { return closed; });
  }
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [this] { return closed; });
  }
};

}  // namespace

struct NodeManager::State {
  std::mutex mu;
  // Start sets cmd and exited together and nothing clears them, so a non-null cmd implies a usable
  // exit signal.
  std::shared_ptr<platform::Child> cmd;
  std::shared_ptr<exitSignal> exited;
  std::optional<base::Error> exitErr;
  std::chrono::steady_clock::time_point started;
};

json::Node NodeStatus::ToJSON() const {
  json::Node n = json::Node::Record();
  n.Set("managed", json::Node::Bool(managed));
  n.Set("running", json::Node::Bool(running));
  if (pid != 0) n.Set("pid", json::Node::Int(pid));
  n.Set("binary", json::Node::String(binary));
  n.Set("available", json::Node::Bool(available));
  if (!error.empty()) n.Set("error", json::Node::String(error));
  if (uptime != 0) n.Set("uptime", json::Node::Int(uptime));
  return n;
}

// The wallet's own directory comes first, so a quarlexd beside it wins over one on the search
// path.
std::string findNodeBinaryIn(const std::string& selfDir, const std::string& searchPath) {
  if (!selfDir.empty()) {
    std::string p = platform::JoinPath(selfDir, kProgram);
    if (executableFile(p)) return p;
  }
  size_t start = 0;
  while (start <= searchPath.size()) {
    size_t end = searchPath.find(':', start);
    if (end == std::string::npos) end = searchPath.size();
    std::string dir = searchPath.substr(start, end - start);
    // An empty entry means the current directory, which is not searched: a
    // program in whatever folder the wallet was started from is not trusted.
    if (!dir.empty() && dir.front() == '/') {
      std::string p = platform::JoinPath(dir, kProgram);
      if (executableFile(p)) return p;
    }
    // After the last entry this passes the end of the string, which ends the loop.
    start = end + 1;
  }
  return "";
}

std::string FindNodeBinary() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const char* path = std::getenv("PATH");
  return findNodeBinaryIn(ec ? "" : self.parent_path().string(), path ? path : "");
}

NodeManager::NodeManager() : st_(std::make_shared<State>()) {}
// Does not stop the node; a caller that wants it ended has to call Stop first.
NodeManager::~NodeManager() = default;

std::string NodeManager::binary() const { return Binary.empty() ? FindNodeBinary() : Binary; }

NodeStatus NodeManager::Status() {
  NodeStatus s;
  // Looked up before the lock is taken, so a search through the file system does not block Start
  // or Stop.
  s.binary = binary();
  s.available = !s.binary.empty();
  std::lock_guard lk(st_->mu);
  if (st_->cmd) {
    s.managed = true;
    // The process id is still reported after the child has ended, together with the error text.
    s.pid = st_->cmd->Pid();
    if (!st_->exited->isClosed()) {
      s.running = true;
      s.uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - st_->started)
                     .count();
    } else {
      s.error = st_->exitErr ? "quarlexd exited: " + st_->exitErr->Message() : "quarlexd exited";
    }
  }
  return s;
}

base::Status NodeManager::Start() {
  // Held for the whole start, so two callers cannot both find no running child and launch two. A
  // child that has ended may be replaced.
  std::lock_guard lk(st_->mu);
  if (st_->cmd && !st_->exited->isClosed()) return base::Fail("the node started by the wallet is already running");
  const std::string program = binary();
  if (program.empty()) return base::Fail("quarlexd was not found next to the wallet");

  platform::ChildOptions opt;
  opt.program = program;
  opt.args = {"-network", Network};
  if (!DataDir.empty()) {
    opt.args.push_back("-datadir");
    opt.args.push_back(DataDir);
  }
  opt.args.insert(opt.args.end(), Args.begin(), Args.end());
  opt.extra_env = Env;

  // Stays -1 when there is no log path or the log cannot be opened; the node is started either
  // way.
  int logFd = -1;
  if (!LogPath.empty()) {
    std::filesystem::path lp(LogPath);
    bool dirOk = !lp.has_parent_path() || platform::MakeDirAll(lp.parent_path().string(), 0700).has_value();
    if (dirOk) {
      if (auto fd = platform::OpenAppendOwnerOnly(LogPath)) logFd = *fd;
    }
  }
  opt.output_fd = logFd;
  auto child = platform::Child::Start(opt);
  if (!child) {
    if (logFd >= 0) ::close(logFd);
    return base::Fail(base::Errorf("cannot start quarlexd: %w", child.error()));
  }
  if (logFd >= 0) ::close(logFd);  // the child holds its own copy

  std::shared_ptr<platform::Child> c = std::move(*child);
  auto sig = std::make_shared<exitSignal>();
  st_->cmd = c;
  st_->exited = sig;
  st_->exitErr.reset();
  st_->started = std::chrono::steady_clock::now();
  std::thread([st = st_, c, sig] {
    // Waits without the lock, since this can last as long as the node runs.
    auto result = c->Wait();
    {
      std::lock_guard lk2(st->mu);
      if (st->cmd == c) {
        if (result) st->exitErr.reset();
        else st->exitErr = result.error();
      }
    }
    // Closed only after the result is stored, so whoever sees the signal closed can read exitErr.
    sig->close();
  }).detach();
  return base::Ok();
}

base::Status NodeManager::Stop(RPCClient* rpc, std::chrono::nanoseconds wait) {
  std::shared_ptr<platform::Child> c;
  std::shared_ptr<exitSignal> sig;
  {
    // Only the pointers are copied under the lock. Holding it during the waits below would keep
    // the thread from storing the result and closing the signal.
    std::lock_guard lk(st_->mu);
    c = st_->cmd;
    sig = st_->exited;
  }
  if (!c || sig->isClosed()) return base::Ok();
  if (rpc != nullptr) {
    // This limit is separate from wait, so an unresponsive node can add up to 5 seconds to the
    // whole stop.
    auto ctx = Context::Background().WithTimeout(std::chrono::seconds(5));
    (void)rpc->Call(ctx, "stop", {});
  }
  // The stop call reaches whatever node answers at the client's address; the
  // terminate signal reaches our child for sure (the node stops in order on
  // it too).
  c->Terminate();
  if (sig->waitFor(wait)) return base::Ok();
  c->Kill();
  // Has no time limit; it returns once the thread has collected the killed child.
  sig->wait();
  // A forced kill is reported as a failure although the child is gone.
  return base::Fail(base::Sprintf("quarlexd (pid %d) did not stop in %s and was killed", c->Pid(),
                                  FormatDuration(wait)));
}

}  // namespace quarlex::walletui
