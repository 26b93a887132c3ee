/*
 * Wraps POSIX file calls and turns their failures into errors that name the operation and the
 * path. File owns one descriptor and reads and writes at explicit offsets, looping until the whole
 * range is done. The free functions list, create and remove entries, and WriteFileAtomic builds on
 * RenameDurable to replace a file in one step. A test can arm a single write fault, which the next
 * matching File::WriteAt uses up; WriteFileAtomic writes by its own loop and never sees it.
 */
#include "node/store/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal/base/format.h"

namespace quarlex::store {

namespace {

// The error number is passed in, not read here, because clean-up calls made before this point may
// have changed errno.
base::Error OsError(const char* op, const std::string& path, int err) {
  std::string text = base::Sprintf("%s %s: %s", op, path, std::strerror(err));
  // A missing file stays recognisable through ErrNotExist; other causes survive only as text.
  if (err == ENOENT) return base::Error::Wrap(text, ErrNotExist);
  return base::Error::New(text);
}

// Lets ordinary writes skip the lock while no fault is armed; the suffix and byte count are
// guarded by faultMu.
std::atomic<bool> faultArmed{false};
std::mutex faultMu;
std::string faultSuffix;
size_t faultPartial = 0;

// Whether this write must fail, and how much of it to write first.
bool TakeFault(const std::string& path, size_t* partial) {
  if (!faultArmed.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(faultMu);
  // The flag is tested again under the lock, as another thread may have used the fault since the
  // first look. A path that does not match leaves it armed.
  if (!faultArmed || path.size() < faultSuffix.size() ||
      path.compare(path.size() - faultSuffix.size(), faultSuffix.size(), faultSuffix) != 0) {
    return false;
  }
  faultArmed = false;
  *partial = faultPartial;
  return true;
}

// Gives a for a/b, the current directory for a bare name, and / for /b.
std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void InjectWriteFaultForTest(std::string suffix, size_t partial) {
  std::lock_guard lock(faultMu);
  faultSuffix = std::move(suffix);
  faultPartial = partial;
  faultArmed = true;
}

// The source gives up its descriptor, so that only one of the two objects closes it.
File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)Close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() { (void)Close(); }

base::Result<File> File::Open(const std::string& path, int flags, mode_t mode) {
  // O_CLOEXEC keeps the descriptor from leaking into programs started later.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(OsError("open", path, errno));
  File f;
  f.fd_ = fd;
  f.path_ = path;
  return f;
}

// Fills the whole span or fails; after a failure the front of the span may already be overwritten.
base::Status File::ReadAt(std::span<uint8_t> out, uint64_t off) const {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(OsError("read", path_, errno));
    }
    // Zero bytes means the file ended before the span was full, which is an error here and not a
    // short read.
    if (n == 0) return base::Fail(base::Errorf("read %s: %w", path_, base::ErrUnexpectedEOF));
    done += static_cast<size_t>(n);
  }
  return base::Ok();
}

base::Status File::WriteAt(base::ByteView data, uint64_t off) {
  size_t limit = data.size();
  size_t partial = 0;
  bool fault = TakeFault(path_, &partial);
  // For a 10-byte write with a partial count of 3, the first 3 bytes really reach the file before
  // the call reports a full disk.
  if (fault) limit = std::min(limit, partial);
  size_t done = 0;
  while (done < limit) {
    ssize_t n = ::pwrite(fd_, data.data() + done, limit - done, static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes written by earlier rounds stay in the file, so a failed write can leave a torn
      // record behind.
      return base::Fail(OsError("write", path_, errno));
    }
    done += static_cast<size_t>(n);
  }
  if (fault) return base::Fail(OsError("write", path_, ENOSPC));
  return base::Ok();
}

base::Status File::Sync() {
  if (::fsync(fd_) != 0) return base::Fail(OsError("sync", path_, errno));
  return base::Ok();
}

base::Status File::Truncate(uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    return base::Fail(OsError("truncate", path_, errno));
  }
  return base::Ok();
}

base::Result<uint64_t> File::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return base::Fail(OsError("stat", path_, errno));
  return static_cast<uint64_t>(st.st_size);
}

base::Status File::Close() {
  if (fd_ < 0) return base::Ok();
  int fd = fd_;
  // Forgotten before the call, so a failed close is not repeated on a number the system may have
  // given to another file. It also makes a second Close succeed.
  fd_ = -1;
  if (::close(fd) != 0) return base::Fail(OsError("close", path_, errno));
  return base::Ok();
}

base::Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(OsError("open", dir, errno));
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Links are not followed, so a link to a regular file is skipped like a directory.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      // The entry was removed between listing and stat, which is no reason to fail the whole
      // listing.
      if (err == ENOENT) continue;
      ::closedir(d);
      return base::Fail(OsError("stat", JoinPath(dir, name), err));
    }
    if (!S_ISREG(st.st_mode)) continue;
    out.push_back(DirEntry{std::move(name), static_cast<uint64_t>(st.st_size)});
  }
  // Saved at once, because closedir may overwrite it.
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(OsError("readdir", dir, err));
  return out;
}

base::Result<uint64_t> FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Fail(OsError("stat", path, errno));
  return static_cast<uint64_t>(st.st_size);
}

// False means that stat failed for whatever reason, a denied path included, not just that the file
// is absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

base::Result<base::Bytes> ReadFile(const std::string& path) {
  auto f = File::Open(path, O_RDONLY);
  if (!f) return base::Fail(f.error());
  auto size = f->Size();
  if (!size) return base::Fail(size.error());
  // The size is taken once: a file that shrinks before the read gives an error, and bytes appended
  // meanwhile are left out.
  base::Bytes data(*size);
  if (auto s = f->ReadAt(data, 0); !s) return base::Fail(s.error());
  return data;
}

base::Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(OsError("mkdir", dir, ENOTDIR));
  }
  std::string parent = DirOf(dir);
  // Missing parents are made first and get the same mode; the recursion stops at the root or the
  // current directory.
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  // Another process may have created the directory since the check above, so EEXIST counts as
  // success.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return base::Fail(OsError("mkdir", dir, errno));
  }
  return base::Ok();
}

base::Status RemoveFile(const std::string& path) {
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(OsError("remove", path, errno));
  }
  return base::Ok();
}

base::Status RenameDurable(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Fail(OsError("rename", from + " " + to, errno));
  }
  std::string dir = DirOf(to);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(OsError("open", dir, errno));
  // The rename changes a directory entry, so the directory itself must be synced for the new name
  // to survive a crash.
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(OsError("sync", dir, err));
  return base::Ok();
}

base::Status WriteFileAtomic(const std::string& path, base::ByteView bytes) {
  const std::string tmp = path + ".tmp";
  // A leftover temporary file may carry a looser mode or be open elsewhere:
  // never reuse it.
  if (auto s = RemoveFile(tmp); !s) return s;
  // O_EXCL makes the call fail if the name reappeared after the removal above.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(OsError("open", tmp, errno));
  auto fail = [&](const char* op) {
    // Read first, since close and unlink below may change it.
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(OsError(op, tmp, err));
  };
  // The mode given to open is narrowed by the umask only; make it exact.
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  // The contents must be on disk before the rename, or a crash could leave the final name pointing
  // at incomplete data.
  if (::fsync(fd) != 0) return fail("sync");
  // The fail helper is not used here because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(OsError("close", tmp, err));
  }
  // An error here does not prove that the old file is still in place: the rename may have
  // succeeded and only the directory sync failed.
  if (auto s = RenameDurable(tmp, path); !s) {
    ::unlink(tmp.c_str());
    return s;
  }
  return base::Ok();
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

base::Status JoinErrors(const std::vector<base::Error>& errs) {
  if (errs.empty()) return base::Ok();
  // A single error is passed on as it is, so its kind can still be tested; several are merged into
  // text, one message per line.
  if (errs.size() == 1) return base::Fail(errs[0]);
  std::string text;
  for (const base::Error& e : errs) {
    if (!text.empty()) text += "\n";
    text += e.Message();
  }
  return base::Fail(text);
}

}  // namespace quarlex::store
