#include "file_util.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

namespace fenra::keyring::detail {

void wipe(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

std::error_code last_error() noexcept { return {errno, std::system_category()}; }

std::vector<std::uint8_t> read_file(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    error = last_error();
    return {};
  }
  struct stat st {};
  std::size_t capacity = 64;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    capacity = static_cast<std::size_t>(st.st_size) + 1;
  }
  std::vector<std::uint8_t> buffer(capacity);
  std::size_t used = 0;
  for (;;) {
    if (used == buffer.size()) {
      // Grown by hand so that the old allocation is wiped rather than freed with the content.
      std::vector<std::uint8_t> bigger(buffer.size() * 2);
      std::copy(buffer.begin(), buffer.end(), bigger.begin());
      wipe(buffer);
      buffer.swap(bigger);
    }
    const ssize_t n = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = last_error();
      wipe(buffer);
      return {};
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // The spare capacity never held content, but clear it so resize() hides nothing.
  wipe(std::span<std::uint8_t>(buffer).subspan(used));
  buffer.resize(used);
  return buffer;
}

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) noexcept {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code fsync_directory(const std::filesystem::path& dir) noexcept {
  const std::filesystem::path& target = dir.empty() ? std::filesystem::path(".") : dir;
  Fd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return last_error();
  if (::fsync(fd.get()) != 0) return last_error();
  return {};
}

std::error_code chmod_retrying(const std::filesystem::path& path, mode_t mode) noexcept {
  for (;;) {
    if (::chmod(path.c_str(), mode) == 0) return {};
    if (errno != EINTR) return last_error();
  }
}

bool has_metadata(const std::filesystem::path& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

TempFile create_temp_file(const std::filesystem::path& prefix, std::error_code& error) {
  static std::atomic<std::uint64_t> counter{0};
  error.clear();
  const std::string pid = std::to_string(::getpid());
  // A few attempts: a name can only be taken by a stale file of a crashed process whose pid
  // this process now has.
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::filesystem::path path = prefix;
    path += "." + pid + "-" + std::to_string(counter.fetch_add(1)) + ".tmp";
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd) return TempFile{std::move(fd), std::move(path)};
    if (errno != EEXIST) {
      error = last_error();
      return {};
    }
  }
  error = std::make_error_code(std::errc::file_exists);
  return {};
}

TempFile write_temp_file(const std::filesystem::path& prefix, std::span<const std::uint8_t> bytes,
                         std::error_code& error) {
  TempFile temp = create_temp_file(prefix, error);
  if (error) return {};
  error = write_all(temp.fd.get(), bytes);
  if (!error && ::fsync(temp.fd.get()) != 0) error = last_error();
  if (error) {
    ::unlink(temp.path.c_str());
    return {};
  }
  return temp;
}

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) noexcept {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // A file system without RENAME_NOREPLACE: link() refuses an existing target just as
  // atomically; the source name is then dropped.
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  ::unlink(from.c_str());
  return {};
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace fenra::keyring::detail
