#pragma once
// A read-only tree of files built into the program (see ql_embed in
// cmake/quarlex.cmake). Paths are relative to the embedded directory, with
// "/" between parts and no leading slash ("index.html", "static/app.js").

#include <cstddef>
#include <span>
#include <string_view>

namespace quarlex::embed {

struct File {
  std::string_view path;
  std::string_view data;
};

class FS {
 public:
  constexpr FS(const File* files, size_t count) : files_(files, count) {}
  // The file at exactly that path, or nullptr (directories are not files).
  const File* Find(std::string_view path) const {
    for (const File& f : files_)
      if (f.path == path) return &f;
    return nullptr;
  }
  // Every file, sorted by path.
  std::span<const File> Files() const { return files_; }

 private:
  std::span<const File> files_;
};

}  // namespace quarlex::embed
