#pragma once

// A test's own folder: made fresh by mkdtemp under the system's temporary folder (TMPDIR), so no
// other test, worker or run shares its name, and removed with everything in it when the scope
// ends. Every module's tests share it.

#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace fenra::test_support {

// A new, empty folder "<prefix>XXXXXX" (mode 0700) under `under` (the temporary folder when
// empty) that the caller removes; throws std::runtime_error when the folder cannot be made.
inline std::filesystem::path make_temp_folder(std::string_view prefix = "fenra-test-",
                                              const std::filesystem::path& under = {}) {
  const std::filesystem::path base = under.empty() ? std::filesystem::temp_directory_path() : under;
  std::string pattern = (base / prefix).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " +
                             std::error_code(errno, std::system_category()).message());
  }
  return pattern;
}

// Removes `folder` and all it holds, ignoring failures. A test may have taken the owner's rights
// from a folder inside (to make a read or a write fail); they are given back first so that the
// removal reaches everything.
inline void remove_temp_folder(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (auto it = fs::recursive_directory_iterator(
           folder, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    if (ignored) break;
  }
  fs::remove_all(folder, ignored);
}

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "fenra-test-") : path_(make_temp_folder(prefix)) {}
  ~TempDir() { remove_temp_folder(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // The path of `name` inside, as a string (what the store and transport settings take).
  std::string file(std::string_view name) const { return (path_ / name).string(); }

  // Writes `bytes` (or `text`) to `name` inside, replacing what was there; the file's path.
  std::filesystem::path write(std::string_view name, std::span<const std::uint8_t> bytes) const {
    const std::filesystem::path p = path_ / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  std::filesystem::path write_text(std::string_view name, std::string_view text) const {
    return write(name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

 private:
  std::filesystem::path path_;
};

}  // namespace fenra::test_support
