#pragma once
// The desktop shell as the desktop wallet needs it: open a link in the
// user's browser, tell the user something, and ask where to save a file.
// One interface, so tests replace it (no browser is ever launched by a test).
//
// The Linux form: the browser through xdg-open (the link as an argument,
// never through a shell); messages as lines on standard error; the save
// "dialog" proposes an absolute path of a file that does not exist yet in a
// given folder, which the page shows and lets the user edit before it writes.

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarlex::platform {

inline const base::Error ErrCancelled = base::Error::Fixed("cancelled");

class Shell {
 public:
  virtual ~Shell() = default;
  // Opens the link in the default browser; an error when that failed.
  virtual base::Status OpenBrowser(std::string_view url) = 0;
  // Shows a message to the user (caption and text); `error` marks a failure.
  virtual void MessageBox(std::string_view caption, std::string_view text, bool error) = 0;
  // Asks for a path to save a file: `suggested` is a file name, `folder` the
  // place proposed for it. ErrCancelled when the user declined.
  virtual base::Result<std::string> SaveDialog(std::string_view title, std::string_view suggested,
                                               std::string_view folder) = 0;
};

// The shell of this system.
std::unique_ptr<Shell> NewShell();

}  // namespace quarlex::platform
