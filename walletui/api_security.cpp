// Security: encryption, unlock, lock, passphrase change, and a backup of the
// wallet file to a place the user chose, never over a file unless asked.
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <mutex>

#include "internal/platform/platform.h"
#include "walletui/api_internal.h"
#include "walletui/server.h"

namespace quarlex::walletui {

using json::Node;

namespace {

// Today's date in local time for the suggested backup name. localtime_r fills the caller's own tm,
// so parallel calls do not disturb each other; the ten characters and the terminator fit in 16
// bytes.
std::string localDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

// ---- security ----

static base::Status checkPass(const std::string& p, std::string_view code) {
  // Applies to new passphrases only; the existing one is not held to the minimum, so a wallet
  // encrypted elsewhere with a shorter one can still be unlocked or changed. The caller picks the
  // error code.
  if (p.size() < 8) return base::Fail(invalid(code, "the passphrase must have at least 8 characters"));
  if (p.size() > 1024) return base::Fail(invalid(code, "the passphrase is too long"));
  return base::Ok();
}

void Server::handleEncrypt(const http::Request& r, http::Response& w) {
  auto body = decodeBody(r, {{"passphrase", FieldKind::String}});
  if (!body) return fail(w, body.error());
  // The passphrase is not trimmed, so leading and trailing spaces are part of it.
  const std::string pass = str(key(*body, "passphrase"));
  if (auto st = checkPass(pass, "weak_passphrase"); !st) return fail(w, st.error());
  if (auto st = rpc("encryptwallet", {Node::String(pass)}, nullptr); !st) return fail(w, st.error());
  logf("wallet encrypted");
  okAnswer(w);
}

void Server::handleUnlock(const http::Request& r, http::Response& w) {
  auto body = decodeBody(r, {{"passphrase", FieldKind::String}, {"timeout", FieldKind::Int}});
  if (!body) return fail(w, body.error());
  const std::string pass = str(key(*body, "passphrase"));
  if (pass.empty() || pass.size() > 1024) return fail(w, invalid("wrong_passphrase", "enter the passphrase"));
  const int64_t timeout = num(key(*body, "timeout"));
  // Both ends are allowed: 10 and 86400 seconds pass, 9 and 86401 do not.
  if (timeout < 10 || timeout > 86'400)
    return fail(w, invalid("invalid_timeout", "the unlock duration must be between 10 s and 24 h"));
  if (auto st = rpc("walletpassphrase", {Node::String(pass), Node::Int(timeout)}, nullptr); !st) {
    // The delay comes before the answer, so every wrong guess waits for it.
    slowDownWrongPassphrase(st.error());
    return fail(w, st.error());
  }
  Node n = Node::Record();
  n.Set("ok", Node::Bool(true));
  // Computed from this server's clock after the node accepted: at second 1000 with a timeout of
  // 600 it gives 1600. The node keeps its own deadline, which may differ slightly.
  n.Set("unlocked_until", Node::Int(unixSecs(now()) + timeout));
  writeJSON(w, 200, n);
}

void Server::handleLock(const http::Request& r, http::Response& w) {
  auto body = decodeBody(r, {});
  if (!body) return fail(w, body.error());
  if (auto st = rpc("walletlock", {}, nullptr); !st) return fail(w, st.error());
  okAnswer(w);
}

void Server::handleChangePass(const http::Request& r, http::Response& w) {
  auto body = decodeBody(r, {{"old", FieldKind::String}, {"new", FieldKind::String}});
  if (!body) return fail(w, body.error());
  const std::string oldp = str(key(*body, "old")), newp = str(key(*body, "new"));
  if (oldp.empty()) return fail(w, invalid("wrong_passphrase", "enter the current passphrase"));
  // The new passphrase is checked before the node is called, so a weak one is refused without
  // testing the old one.
  if (auto st = checkPass(newp, "weak_passphrase"); !st) return fail(w, st.error());
  if (auto st = rpc("walletpassphrasechange", {Node::String(oldp), Node::String(newp)}, nullptr); !st) {
    slowDownWrongPassphrase(st.error());
    return fail(w, st.error());
  }
  logf("wallet passphrase changed");
  okAnswer(w);
}

// Settles the final destination first, then has the node write the file. The path must be absolute
// because the node would resolve a relative one against its own working directory.
void Server::handleBackup(const http::Request& r, http::Response& w) {
  auto body = decodeBody(r, {{"path", FieldKind::String}, {"overwrite", FieldKind::Bool}});
  if (!body) return fail(w, body.error());
  std::string path(TrimSpace(str(key(*body, "path"))));
  const bool overwrite = boolean(key(*body, "overwrite"));
  // A NUL byte would end the path early for stat, so the file checked would not be the one named
  // to the node.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
    return fail(w, invalid("bad_path",
                           "enter a full destination path (for example /home/you/backups/quarlex-wallet.dat)"));
  // Resolves dots and double slashes as text, without reading the disk: /a/b/../c// becomes /a/c/
  // and then /a/c. The size test keeps a lone slash.
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  std::string dest = clean;
  struct stat st{};
  // Three cases: nothing there, so the parent folder must exist, as none is created; a folder, so
  // wallet.dat goes inside it; or an existing file, which needs overwrite.
  if (::stat(clean.c_str(), &st) != 0) {
    std::string parent = std::filesystem::path(clean).parent_path().string();
    struct stat pst{};
    if (parent.empty() || ::stat(parent.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode))
      return fail(w, invalid("bad_path", "the destination folder does not exist"));
  } else if (S_ISDIR(st.st_mode)) {
    dest = platform::JoinPath(clean, "wallet.dat");
    struct stat dst{};
    // lstat sees a symbolic link itself, so even a link to a missing target counts as an existing
    // file.
    if (::lstat(dest.c_str(), &dst) == 0 && !overwrite) return fail(w, invalid("file_exists", dest));
  } else if (!overwrite) {
    return fail(w, invalid("file_exists", clean));
  }
  if (auto s = rpc("backupwallet", {Node::String(dest)}, nullptr); !s) return fail(w, s.error());
  logf("wallet backup written");
  Node n = Node::Record();
  n.Set("ok", Node::Bool(true));
  // Returns the path really used, which differs from the one entered when that was a folder.
  n.Set("path", Node::String(dest));
  writeJSON(w, 200, n);
}

void Server::handleBrowse(const http::Request& r, http::Response& w) {
  auto body = decodeBody(r, {});
  if (!body) return fail(w, body.error());
  // The dialog holds this lock until the handler returns. A second request is refused at once
  // instead of waiting behind it.
  std::unique_lock lk(dialogMu_, std::try_to_lock);
  if (!lk.owns_lock()) return fail(w, invalid("dialog_open", "a file dialog is already open"));
  const std::string suggested = "quarlex-wallet-" + cfg_.Network + "-" + localDate() + ".dat";
  auto p = cfg_.Shell->SaveDialog("Quarlex Wallet backup", suggested,
                                  cfg_.DataDir.empty() ? "" : platform::JoinPath(cfg_.DataDir, "backups"));
  Node n = Node::Record();
  if (!p) {
    // Cancelling is not a failure: it answers 200 with an empty path. Nothing is written here; a
    // chosen path takes effect only through handleBackup.
    if (!p.error().Is(platform::ErrCancelled)) return fail(w, invalid("not_available", p.error().Message()));
    n.Set("path", Node::String(""));
  } else {
    n.Set("path", Node::String(*p));
  }
  writeJSON(w, 200, n);
}

}  // namespace quarlex::walletui
