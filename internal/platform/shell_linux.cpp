#include "internal/platform/shell.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/base/format.h"
#include "internal/platform/child.h"
#include "internal/platform/platform.h"

namespace quarlex::platform {
namespace {

class linuxShell final : public Shell {
 public:
  base::Status OpenBrowser(std::string_view url) override {
    if (url.find('\0') != std::string_view::npos) return base::Fail("open browser: link holds a NUL character");
    ChildOptions opt;
    opt.program = "xdg-open";
    opt.search_path = true;
    opt.args = {std::string(url)};
    auto child = Child::Start(opt);
    if (!child) return base::Fail(base::Errorf("xdg-open: %w", child.error()));
    // xdg-open normally hands the link over and ends at once; its exit
    // status tells whether a browser took it. One that keeps running is left
    // to a thread that reaps it.
    auto promise = std::make_shared<std::promise<base::Status>>();
    auto result = promise->get_future();
    std::thread([c = std::shared_ptr<Child>(std::move(*child)), promise] { promise->set_value(c->Wait()); }).detach();
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return base::Ok();
    auto st = result.get();
    if (!st) return base::Fail(base::Errorf("xdg-open: %w", st.error()));
    return base::Ok();
  }

  void MessageBox(std::string_view caption, std::string_view text, bool error) override {
    std::string line = std::string(caption) + (error ? " (error): " : ": ") + std::string(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

  // No window to ask in: the "dialog" proposes a file in `folder`, which the
  // page shows the user before anything is written. It never proposes a
  // file that exists ("name-2.dat", "name-3.dat", ... after "name.dat"), and
  // always an absolute path (a relative folder is taken from the working
  // directory), since the backup route takes absolute paths only.
  base::Result<std::string> SaveDialog(std::string_view, std::string_view suggested,
                                       std::string_view folder) override {
    if (folder.empty() || suggested.empty()) return base::Fail(ErrCancelled);
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::absolute(std::filesystem::path(folder), ec).lexically_normal();
    if (ec) return base::Fail(ErrCancelled);
    std::string d = dir.string();
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    if (auto st = MakeDirAll(d, 0700); !st) return base::Fail(ErrCancelled);
    const std::string name(suggested);
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    for (int n = 1; n <= 10000; ++n) {
      std::string candidate = JoinPath(d, n == 1 ? name : stem + "-" + std::to_string(n) + ext);
      struct stat st{};
      if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
    }
    return base::Fail(ErrCancelled);
  }
};

}  // namespace

std::unique_ptr<Shell> NewShell() { return std::make_unique<linuxShell>(); }

}  // namespace quarlex::platform
