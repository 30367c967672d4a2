#pragma once

// File and secret-buffer helpers shared by the software key stores. POSIX calls report failures
// as std::error_code in the system category, so that message() is the operating system's text
// ("No such file or directory"), the text the stores' errors embed.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fenra::keyring::detail {

// Overwrites the bytes with zeros in a way the compiler may not elide.
void wipe(std::span<std::uint8_t> bytes) noexcept;

// Wipes a buffer when the scope is left, on every path. The buffer must outlive the guard.
template <typename Buffer>
class WipeOnExit {
 public:
  explicit WipeOnExit(Buffer& buffer) noexcept : buffer_(buffer) {}
  ~WipeOnExit() { wipe(std::span<std::uint8_t>(buffer_.data(), buffer_.size())); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  Buffer& buffer_;
};

// Owns an open file descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

std::error_code last_error() noexcept;

// The whole content of a file. Every intermediate buffer is wiped, so the content may be a
// secret: the only copy left is the returned one, which the caller wipes. On failure `error` is
// set and the result is empty.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path, std::error_code& error);

// Writes every byte, retrying short writes and interrupted calls.
std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) noexcept;

// fsync of the directory itself, so that a rename or link inside it survives a crash.
std::error_code fsync_directory(const std::filesystem::path& dir) noexcept;

// chmod, retried while interrupted by a signal.
std::error_code chmod_retrying(const std::filesystem::path& path, mode_t mode) noexcept;

// Whether the path has metadata (stat succeeds, following symbolic links).
bool has_metadata(const std::filesystem::path& path) noexcept;

// A new file `<prefix>.<pid>-<n>.tmp`, created exclusively with mode 0600 and opened for
// writing. The name is unique among live writers of every process, so two writers never share
// a temporary file; a stale name left by a crash is skipped.
struct TempFile {
  Fd fd;
  std::filesystem::path path;
};
TempFile create_temp_file(const std::filesystem::path& prefix, std::error_code& error);

// Writes the bytes to a fresh temporary file beside `prefix` and fsyncs it. On failure the
// temporary file is removed and nothing is returned.
TempFile write_temp_file(const std::filesystem::path& prefix, std::span<const std::uint8_t> bytes,
                         std::error_code& error);

// Moves `from` onto `to` only when `to` does not exist (EEXIST otherwise), atomically.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace fenra::keyring::detail
