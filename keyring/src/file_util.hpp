#pragma once

// File and secret-buffer helpers shared by the software key stores. POSIX calls report failures
// as std::error_code in the system category, so that message() is the operating system's text
// ("No such file or directory"), the text the stores' errors embed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fenra::keyring::detail {

// The blob-file form of a key id: each of / \ : * ? " < > | becomes '_'.
std::string sanitize_blob_name(std::string_view key_id);

// HOME when set and not empty, else the user database's entry for the current user, else empty.
std::filesystem::path home_directory();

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

// Whether the last component of a path may be a symbolic link. Files a store names and creates
// itself are never links (Refuse: a link there is refused with ELOOP, never followed); a path a
// caller gives may be (Follow: seed files mounted through links are common).
enum class Links : std::uint8_t { Follow, Refuse };

// The error of a path that names something other than a regular file or a directory (a FIFO,
// a device, a socket): message() "not a regular file". A directory gives EISDIR.
std::error_code not_a_regular_file() noexcept;

struct FileContent {
  // The content when the file holds at most `limit` bytes; otherwise empty (and wiped).
  std::vector<std::uint8_t> bytes;
  // The file's length as far as it was learnt: its size, or the bytes read when more (a file
  // that grew, or one that reports no size). Above `limit` it is only known to be above.
  std::uint64_t length = 0;
};

// Reads a key or seed file safely: refuses anything but a regular file before reading a byte
// (a FIFO or device is never opened for reading, a directory gives EISDIR), opens without
// blocking, and reads at most `limit` + 1 bytes, so that a huge or endless file costs no more
// memory than a valid one. Every intermediate buffer is wiped; the caller wipes the result. On
// failure `error` is set and the result is empty.
FileContent read_regular_file(const std::filesystem::path& path, std::size_t limit, Links links,
                              std::error_code& error);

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

// Publishes `bytes` as the new file `path`, never replacing one: written to a fresh temporary
// file beside it (mode 0600) and fsynced, moved onto the name only while the name is free, then
// the directory fsynced (best effort: the file is complete under its name by then). Gives
// file_exists when `path` exists, whatever it is. On every failure the temporary file is
// removed, so a full disk leaves neither an empty nor a partial file behind.
std::error_code publish_new_file(const std::filesystem::path& path,
                                 std::span<const std::uint8_t> bytes);

// Replaces (or creates) `path` with `bytes` so that a crash at any point leaves the old file
// or the new one, never a torn one: a fresh temporary file beside it, fsynced, given the
// permission bits of the file it replaces (0600 for a new file), renamed over the name, then
// the directory fsynced (best effort). `stage` tells the caller where a failure happened:
// creating or writing the temporary file, or moving it into place. The temporary file never
// outlives a failure.
enum class ReplaceStage : std::uint8_t { Create, Write, Rename };
std::error_code replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                             ReplaceStage& stage);

// Takes an exclusive advisory lock (flock) on `fd`, waiting at most `wait` for its holder:
// EWOULDBLOCK ("Resource temporarily unavailable") once the wait is over, so a stuck holder
// never hangs the caller. Polls with a growing pause (up to 50 ms).
std::error_code lock_exclusive(int fd, std::chrono::milliseconds wait) noexcept;

// How many times a store that lost the race to publish a key file (another writer's file
// appeared, then vanished before it could be read) tries again before it gives up.
inline constexpr int kMaxPublishRounds = 8;

// The shared path rules (base/path_rules.hpp) in the keyring's terms: a refusal is
// KeyringError::InvalidConfiguration carrying the rule's text, e.g. "Invalid configuration:
// alias must not be empty". Called before a store touches any file: require_path_component for
// every identifier that becomes part of a file name, require_path for every path a caller gives.
void require_path_component(std::string_view argument, std::string_view value);
void require_path(std::string_view argument, const std::filesystem::path& value);

}  // namespace fenra::keyring::detail
