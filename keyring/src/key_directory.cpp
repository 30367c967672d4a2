#include "fenra/base/json/utf8.hpp"
#include "fenra/keyring/key_directory.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "fenra/keyring/error.hpp"
#include "file_util.hpp"

namespace fenra::keyring {
namespace {

// A user database entry larger than this is not worth the memory; the key directory then falls
// back to ".".
constexpr std::size_t kMaxPasswdBuffer = 1 << 20;


// How long one writer waits for the lock of the temporary file. A holder only writes, syncs and
// renames one small file, so running out means the holder is stuck (stopped, or on a hung file
// system), and waiting longer would hang this writer too.
constexpr std::chrono::seconds kTempLockWait{30};


[[noreturn]] void fail(const char* what, std::error_code error) {
  throw KeyringError::storage_failed(what + error.message());
}

// Opens the temporary file and holds its advisory lock. The writer we may have waited for
// renamed the file it locked onto its final name; a lock won on that file is dropped and the
// temporary name opened afresh, so nobody ever writes into a file after its rename.
// The lock is not fair: a writer may lose the name to newcomers any number of times, and every
// lost round is another writer's finished write, so the rounds are bounded by one deadline for
// the whole wait, never by a count.
detail::Fd lock_temp_file(const std::filesystem::path& temp) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kTempLockWait;
  for (;;) {
    detail::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) fail("write temp: ", detail::last_error());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (auto error = detail::lock_exclusive(fd.get(), std::max(left, std::chrono::milliseconds(0))))
      fail("write temp: ", error);
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) fail("write temp: ", detail::last_error());
    if (::stat(temp.c_str(), &named) == 0) {
      if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) return fd;
    } else if (errno != ENOENT) {
      fail("write temp: ", detail::last_error());
    }
    if (Clock::now() >= deadline)
      fail("write temp: ", std::make_error_code(std::errc::operation_would_block));
  }
}

// The shared body of the two atomic writes; false when `replace` is off and `path` exists.
bool write_through_temp(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                        bool replace) {
  detail::require_path("path", path);
  std::filesystem::path temp = path;
  temp.replace_extension("tmp");
  // Writing "x.tmp" through itself would not be atomic.
  if (temp == path) temp += ".tmp";

  detail::Fd fd = lock_temp_file(temp);
  // From here on every failure removes the temporary file while still holding its lock, so no
  // empty or partial file is left behind (a waiting writer sees the name gone and opens afresh).
  const auto fail_removing = [&temp](const char* what, std::error_code error) {
    ::unlink(temp.c_str());
    fail(what, error);
  };
  if (::ftruncate(fd.get(), 0) != 0) fail_removing("write temp: ", detail::last_error());
  // A stale temporary file may carry looser bits than the ones we create with.
  (void)::fchmod(fd.get(), 0600);
  if (auto error = detail::write_all(fd.get(), bytes)) fail_removing("write temp: ", error);
  if (::fsync(fd.get()) != 0) fail_removing("write temp: ", detail::last_error());

  if (replace) {
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      fail_removing("rename into place: ", detail::last_error());
    }
  } else if (auto error = detail::rename_no_replace(temp, path)) {
    if (error == std::errc::file_exists) {
      ::unlink(temp.c_str());
      return false;
    }
    fail_removing("rename into place: ", error);
  }
  // Until the directory is synced the rename itself may not survive a crash. File systems
  // that cannot sync a directory (EINVAL) order the rename on their own.
  if (auto error = detail::fsync_directory(path.parent_path());
      error && error != std::errc::invalid_argument) {
    fail("rename into place: ", error);
  }
  // The lock is released when `fd` closes, after the rename.
  return true;
}

}  // namespace

namespace detail {

std::filesystem::path home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    if (buffer.size() >= kMaxPasswdBuffer) return {};
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return {};
  return found->pw_dir;
}

}  // namespace detail

std::filesystem::path user_data_dir(std::string_view application) {
#if defined(__APPLE__)
  const std::filesystem::path home = detail::home_directory();
  if (home.empty()) return {};
  return home / "Library/Application Support" / application;
#else
  const std::filesystem::path home = detail::home_directory();
  std::filesystem::path chosen;
  if (const char* xdg = std::getenv("XDG_DATA_HOME");
      xdg != nullptr && xdg[0] == '/' && base::json::is_valid_utf8(xdg)) {
    chosen = std::filesystem::path(xdg) / application;
  } else if (!home.empty()) {
    chosen = home / ".local/share" / application;
  } else {
    return {};
  }
  // Earlier versions kept this data in the macOS layout on every platform. A directory left
  // there stays in use until the new one exists, so that the keys it holds are not silently
  // replaced by fresh ones.
  if (!home.empty()) {
    const std::filesystem::path earlier = home / "Library/Application Support" / application;
    std::error_code ec;
    if (!std::filesystem::exists(chosen, ec) && std::filesystem::is_directory(earlier, ec)) {
      return earlier;
    }
  }
  return chosen;
#endif
}

std::filesystem::path default_key_dir() {
  if (const char* dir = std::getenv("FENRA_DATA_DIR");
      dir != nullptr && base::json::is_valid_utf8(dir)) {
    return dir;
  }
  std::filesystem::path dir = user_data_dir(kApplicationId);
  if (dir.empty()) return ".";
  return dir;
}

void write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  (void)write_through_temp(path, bytes, true);
}

bool create_file_atomically(const std::filesystem::path& path,
                            std::span<const std::uint8_t> bytes) {
  return write_through_temp(path, bytes, false);
}

}  // namespace fenra::keyring
