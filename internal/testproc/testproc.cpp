/*
 * Runs programs as child processes for end-to-end tests and watches them through files. Spawn
 * gives the child a private TempDir for its output, and Wait, Running and Kill all go through
 * reap, which collects the exit status once and stores it. Run and StartDaemon build on Spawn;
 * StartDaemon also uses WaitForText, which polls a log while checking that the process lives.
 * FreePort stands apart: it holds a lock for the rest of the test process's life. Process has no
 * lock of its own, so calls on one object must not overlap.
 */
#include "internal/testproc/testproc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace quarlex::testproc {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string that ends with
  // them.
  std::string tmpl = (fs::temp_directory_path() / "quarlex-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) base::Panic("testproc: mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal instead of throwing, which a destructor must
  // not do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

namespace {

// Ports handed out: [kFirstPort, kFirstPort + kPorts), under the kernel's
// default ephemeral range (32768-60999).
constexpr int kFirstPort = 20000;
constexpr int kPorts = 12000;

// Tries a real bind and closes the socket again, so the port is only known to be free at that
// moment. SO_REUSEADDR is not set, which keeps the check strict.
bool Bindable(int port, uint32_t addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int FreePort() {
  // A lock file per port, held (its descriptor left open) until this process
  // ends: test processes running side by side never share a port.
  static const std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "quarlex-test-ports").string();
    ::mkdir(d.c_str(), 0777);
    ::chmod(d.c_str(), 01777);
    return d;
  }();
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::random_device rd;
  // Random draws may repeat, so 4 * 12000 = 48000 tries make a free port likely to be found but do
  // not promise to visit each one.
  for (int attempt = 0; attempt < 4 * kPorts; ++attempt) {
    const int port = kFirstPort + static_cast<int>(rd() % kPorts);
    const std::string path = dir + "/" + std::to_string(port);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // flock belongs to the open file description, so a second open in this same process conflicts
    // too: two calls here cannot return the same port. LOCK_NB moves on to another port instead of
    // waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    // Returning without closing fd is what keeps the reservation. O_CLOEXEC stops executed
    // children from inheriting the descriptor and holding the lock after this process ends.
    if (Bindable(port, INADDR_ANY) && Bindable(port, INADDR_LOOPBACK)) return port;
    ::close(fd);
  }
  // No port was found; callers must treat 0 as failure, since binding to it would pick an
  // arbitrary port.
  return 0;
}

base::Result<std::unique_ptr<Process>> Process::Spawn(const std::string& path,
                                                      const std::vector<std::string>& args,
                                                      const SpawnOptions& opts) {
  std::unique_ptr<Process> p(new Process());
  p->io_ = std::make_unique<TempDir>();
  const std::string out = *p->io_ / "stdout";
  const std::string err = *p->io_ / "stderr";

  std::vector<std::string> argStore;
  argStore.push_back(path);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argStore's strings, so it must be complete before this loop and outlive
  // posix_spawn; a later push_back could move them.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    // Names are compared whole: an override of HOME drops "HOME=/x" but keeps "HOMEDIR=/y".
    // Dropping the old entry first leaves no duplicate for the child to find.
    const std::string_view key = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& [k, v] : opts.env) replaced = replaced || k == key;
    if (!replaced) envStore.emplace_back(kv);
  }
  for (const auto& [k, v] : opts.env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // File actions run in the order added, before the program is executed. The output files are thus
  // opened from the old directory, while a relative program path is looked up from the new one.
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

  // The child starts with no blocked signals and default dispositions,
  // whatever the test process set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags posix_spawn ignores the mask and the default set stored above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself rather than setting errno. Here pid_ is still -1,
  // so destroying p signals nothing and just removes its directory.
  if (rc != 0) return base::Fail("spawn " + path + ": " + std::strerror(rc));
  p->pid_ = pid;
  return p;
}

Process::~Process() { Kill(); }

// Collects the child's status at most once, since waitpid gives it only once; later calls answer
// from reaped_. Returns true when there is nothing left to wait for, also if no child was started.
bool Process::reap(bool block) {
  if (reaped_) return true;
  if (pid_ <= 0) return true;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = status;
      return true;
    }
    // With WNOHANG, 0 means that the child exists but has not ended.
    if (r == 0) return false;
    if (r < 0 && errno == EINTR) continue;
    // Not our child any more (should not happen): treat as gone.
    reaped_ = true;
    status_ = 0;
    return true;
  }
}

bool Process::Signal(int sig) {
  // Once reaped, the pid may be given to an unrelated process, so it must not be signalled any
  // more.
  if (reaped_ || pid_ <= 0) return false;
  return ::kill(pid_, sig) == 0;
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The status is checked before the deadline, so even a zero timeout notices a child that has
  // already ended. A child ended by SIGKILL (9) gives 128 + 9 = 137.
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

bool Process::Running() { return !reap(false); }

void Process::Kill() {
  if (reaped_ || pid_ <= 0) return;
  if (!reap(false)) {
    ::kill(pid_, SIGKILL);
    // Blocking is fine here because SIGKILL cannot be caught or ignored; this wait also keeps a
    // zombie from staying behind.
    reap(true);
  }
}

namespace {
// Whether every thread listed under /proc/<pid>/task is in the stopped state
// ('T', or 't' under a tracer). False when the process is gone.
bool allThreadsStopped(int pid) {
  std::error_code ec;
  fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", ec);
  if (ec) return false;
  bool any = false;
  for (const auto& entry : it) {
    const std::string stat = ReadAll((entry.path() / "stat").string());
    // The state follows the command name, which is in parentheses and may
    // itself hold spaces or parentheses.
    const size_t close = stat.rfind(')');
    // In "12 (a b) T 1" the state stands two characters after the last parenthesis. A thread that
    // vanished meanwhile reads as empty text and fails this check.
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    if (state != 'T' && state != 't') return false;
    any = true;
  }
  // An empty listing does not count as stopped.
  return any;
}
}  // namespace

bool Process::StopAndWait(std::chrono::milliseconds timeout) {
  if (!Signal(SIGSTOP)) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!allThreadsStopped(pid_)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  // For an empty file this sets the stream's failbit, but str() still returns the empty string.
  ss << in.rdbuf();
  return ss.str();
}

std::string Process::Stdout() const { return ReadAll(*io_ / "stdout"); }
std::string Process::Stderr() const { return ReadAll(*io_ / "stderr"); }

RunResult Run(const std::string& path, const std::vector<std::string>& args,
              std::chrono::milliseconds timeout, const SpawnOptions& opts) {
  RunResult r;
  auto p = Process::Spawn(path, args, opts);
  if (!p) {
    r.err = p.error().Message();
    return r;
  }
  // On timeout the status keeps its initial -1. The output is read only after Kill, when the
  // program can write no more.
  if (auto st = (*p)->Wait(timeout)) r.status = *st;
  (*p)->Kill();
  r.out = (*p)->Stdout();
  r.err = (*p)->Stderr();
  return r;
}

int CountText(const std::string& path, std::string_view text) {
  const std::string s = ReadAll(path);
  int n = 0;
  // Stepping by one character counts overlapping matches too: "aa" occurs twice in "aaa".
  for (size_t pos = s.find(text); pos != std::string::npos; pos = s.find(text, pos + 1)) ++n;
  return n;
}

bool WaitForText(const std::string& path, std::string_view text, std::chrono::milliseconds timeout,
                 Process* proc, size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // This must be sampled before the file is read. Checked afterwards, a process that writes the
    // text and exits between the two steps would be reported as ended without it.
    const bool ended = proc != nullptr && !proc->Running();
    const std::string s = ReadAll(path);
    if (s.size() > from && s.find(text, from) != std::string::npos) return true;
    if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

base::Result<std::unique_ptr<Process>> StartDaemon(const std::string& binary,
                                                   const std::string& dataDir,
                                                   std::vector<std::string> args,
                                                   std::chrono::milliseconds timeout) {
  std::string network = "regtest";
  bool named = false;
  for (const auto& a : args) {
    // The last network option decides the name to wait for, while any recognised one prevents the
    // default -regtest.
    if (a == "-testnet" || a == "--testnet") network = "testnet", named = true;
    if (a.rfind("-network=", 0) == 0) network = a.substr(9), named = true;
    if (a == "-regtest" || a == "--regtest") named = true;
  }
  // The log line carries the long name, so "-network=test" must wait for "node: testnet started".
  if (network == "main") network = "mainnet";
  if (network == "test") network = "testnet";
  if (!named) args.insert(args.begin(), "-regtest");
  args.insert(args.begin(), {"-datadir", dataDir});
  // For dataDir "/t/data" this is "/t/home", beside the data and not in it.
  const std::string home = fs::path(dataDir).parent_path().string() + "/home";
  SpawnOptions opts;
  opts.env = {{"XDG_CONFIG_HOME", home + "/.config"}, {"HOME", home}};
  const std::string log = dataDir + "/debug.log";
  // Measured before the spawn, so that a start line from an earlier run cannot satisfy the wait.
  const size_t from = ReadAll(log).size();
  auto p = Process::Spawn(binary, args, opts);
  if (!p) return p;
  const std::string line = "node: " + network + " started";
  if (!WaitForText(log, line, timeout, p->get(), from)) {
    // Must be copied before the return: p owns the directory that holds this output.
    std::string err = (*p)->Stderr();
    (*p)->Kill();
    return base::Fail("quarlexd did not start: " + err);
  }
  return p;
}

std::string NodeModules(const std::string& sourceDir) { return sourceDir + "/scripts/browser/node_modules"; }

bool HaveNodeModule(const std::string& sourceDir, const std::string& name) {
  return fs::exists(NodeModules(sourceDir) + "/" + name);
}

bool HaveBrowser(const std::string& sourceDir) {
  return HaveNodeModule(sourceDir, "playwright-core") && fs::exists(kChromium);
}

int RunNodeScript(const std::string& sourceDir, const std::string& script,
                  const std::vector<std::string>& args, const std::string& logPath,
                  std::chrono::seconds timeout) {
  std::string cmd = "NODE_PATH='" + NodeModules(sourceDir) + "' ";
  // The timeout command exits with 124 when it stops the script. std::system returns a wait
  // status, not an exit code, so on Linux that appears as 124 * 256 = 31744.
  if (timeout.count() > 0) cmd += "timeout " + std::to_string(timeout.count()) + " ";
  cmd += "node '" + sourceDir + "/" + script + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  // The order matters: standard error is pointed at wherever standard output already goes, which
  // is the log.
  cmd += " > '" + logPath + "' 2>&1";
  return std::system(cmd.c_str());
}

}  // namespace quarlex::testproc
