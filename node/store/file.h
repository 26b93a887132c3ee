#pragma once
// Files and directories for the chain state: positioned reads and writes,
// flushes to disk, truncation, listing, and whole-file replacement through a
// temporary file. Operating-system failures become errors with the Go-style
// text "<op> <path>: <reason>"; a missing file wraps ErrNotExist.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace quarlex::store {

inline const base::Error ErrNotExist = base::Error::Fixed("file does not exist");

class File {
 public:
  File() = default;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // open(2) with `flags` (O_RDWR, O_CREAT, ...); new files get `mode`.
  static base::Result<File> Open(const std::string& path, int flags, mode_t mode = 0600);

  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  // Reads exactly out.size() bytes at off; a short read fails with
  // base::ErrUnexpectedEOF wrapped with the path.
  base::Status ReadAt(std::span<uint8_t> out, uint64_t off) const;
  // Writes all of data at off.
  base::Status WriteAt(base::ByteView data, uint64_t off);
  base::Status Sync();
  base::Status Truncate(uint64_t size);
  base::Result<uint64_t> Size() const;
  // Closes the descriptor; a second Close succeeds without doing anything.
  base::Status Close();

 private:
  int fd_ = -1;
  std::string path_;
};

struct DirEntry {
  std::string Name;
  uint64_t Size = 0;
};

// The regular files of a directory with their sizes. A file that vanishes
// while the listing runs is left out; any other failure is an error.
base::Result<std::vector<DirEntry>> ListDir(const std::string& dir);
// Size of the file at path (an error wrapping ErrNotExist when it is missing).
base::Result<uint64_t> FileSize(const std::string& path);
bool Exists(const std::string& path);
base::Result<base::Bytes> ReadFile(const std::string& path);
// Creates dir and its missing parents with `mode`.
base::Status MkdirAll(const std::string& dir, mode_t mode = 0700);
// Removes the file; a missing file is not an error.
base::Status RemoveFile(const std::string& path);
// rename(2), then a flush of the destination's directory so that the rename
// survives a power cut.
base::Status RenameDurable(const std::string& from, const std::string& to);
// Writes bytes to path through path + ".tmp": a leftover temporary file is
// removed first (whoever holds it open must not see the new bytes), the new
// one is created owner-only (0600), written and flushed, then renamed over
// path with RenameDurable. On failure the temporary file is removed.
base::Status WriteFileAtomic(const std::string& path, base::ByteView bytes);
std::string JoinPath(const std::string& dir, const std::string& name);
// Success when errs is empty, else one error whose text is the texts of errs
// separated by line breaks.
base::Status JoinErrors(const std::vector<base::Error>& errs);

// Test hook: the next write to a path ending in `suffix` writes only its
// first `partial` bytes and then fails, as a full disk or a crash would.
void InjectWriteFaultForTest(std::string suffix, size_t partial);

}  // namespace quarlex::store
