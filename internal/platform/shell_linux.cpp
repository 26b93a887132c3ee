#include "internal/platform/shell.h"

#include <chrono>
#include <cstdio>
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

  base::Result<std::string> SaveDialog(std::string_view, std::string_view suggested,
                                       std::string_view folder) override {
    if (folder.empty() || suggested.empty()) return base::Fail(ErrCancelled);
    if (auto st = MakeDirAll(std::string(folder), 0700); !st) return base::Fail(ErrCancelled);
    return JoinPath(folder, suggested);
  }
};

}  // namespace

std::unique_ptr<Shell> NewShell() { return std::make_unique<linuxShell>(); }

}  // namespace quarlex::platform
