/*
 * Reads and writes small files through POSIX calls, with care for what is opened and what stays in
 * memory. Reading accepts regular files only, up to a limit, and wipes the buffers it discards.
 * Writing goes to a temporary file beside the target, which is synced before it takes the final
 * name: publish_new_file refuses a name already in use, while replace_file takes it over. I/O
 * failures come back as std::error_code; the two require functions throw KeyringError instead.
 */
#include "file_util.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>

#include "fenra/base/path_rules.hpp"
#include "fenra/keyring/error.hpp"

namespace fenra::keyring::detail {

void wipe(std::span<std::uint8_t> bytes) noexcept {
  // A plain memset on memory about to be freed may be optimised away; explicit_bzero may not.
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

// Call it directly after the failing call, since any library call in between may change errno.
std::error_code last_error() noexcept { return {errno, std::system_category()}; }

namespace {

class FileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "fenra-keyring-file"; }
  std::string message(int) const override { return "not a regular file"; }
};

}  // namespace

std::error_code not_a_regular_file() noexcept {
  // An error_code keeps a pointer to its category, and categories compare by address, so there
  // must be one object that outlives all codes. The value 1 only has to be non-zero, so that the
  // code tests as an error.
  static const FileCategory category;
  return {1, category};
}

namespace {

// Why a file of this type is refused before it is read; nothing for a regular file.
std::error_code refusal_for(mode_t mode) noexcept {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return std::make_error_code(std::errc::is_a_directory);
  // Reached only through lstat, as stat and fstat do not report a link. It is the same condition
  // as the ELOOP that open gives under O_NOFOLLOW, so callers see one error for a refused link
  // whichever step finds it.
  if (S_ISLNK(mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  return not_a_regular_file();
}

}  // namespace

// A file over the limit is not an error: `error` stays clear, `bytes` is empty and `length`
// exceeds the limit. Callers must therefore compare the length before they use the bytes.
FileContent read_regular_file(const std::filesystem::path& path, std::size_t limit, Links links,
                              std::error_code& error) {
  error.clear();
  // Judged by name first, so that a FIFO or a device is never even opened (opening some devices
  // acts on them); the fstat below closes the gap to a file swapped in meanwhile.
  struct stat named {};
  const int named_status =
      links == Links::Refuse ? ::lstat(path.c_str(), &named) : ::stat(path.c_str(), &named);
  if (named_status != 0) {
    error = last_error();
    return {};
  }
  if ((error = refusal_for(named.st_mode))) return {};

  // O_NONBLOCK keeps open from hanging if a FIFO has taken the name since the first check, and
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  Fd fd(::open(path.c_str(), flags));
  if (!fd) {
    error = last_error();
    return {};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    error = last_error();
    return {};
  }
  if ((error = refusal_for(st.st_mode))) return {};

  // One byte more than the limit tells a file that is too long from one that fits.
  const std::size_t wanted = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
  const auto size = static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0);
  FileContent result;
  if (size > limit) {
    // Too long already by its size: not a byte is read.
    result.length = size;
    return result;
  }
  // One byte beyond the reported size lets the read that finds the end happen without growing.
  // With a limit of 32 and a 32-byte file, wanted is 33 and so is the buffer: the first read can
  // fill 32 bytes and the next returns 0. The minimum of 64 serves files that report size 0, and
  // the limit caps it.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(
      std::min<std::uint64_t>(wanted, std::max<std::uint64_t>(size + 1, 64))));
  std::size_t used = 0;
  while (used < wanted) {
    // Growing first guarantees that read is never asked for zero bytes, whose result 0 would look
    // like the end of the file. With a limit of 1000 the sizes go 64, 128, 256, 512, 1001.
    if (used == buffer.size()) {
      // Grown by hand so that the old allocation is wiped rather than freed with the content.
      const std::size_t doubled = buffer.size() > SIZE_MAX / 2 ? SIZE_MAX : buffer.size() * 2;
      std::vector<std::uint8_t> bigger(std::min(wanted, doubled));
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
  // The file may have grown since fstat, so the larger figure counts; a file that grew past the
  // limit thus also reports a length above it.
  result.length = std::max<std::uint64_t>(size, used);
  if (used > limit) {
    wipe(buffer);
    return result;
  }
  // The spare capacity never held content, but clear it so resize() hides nothing.
  wipe(std::span<std::uint8_t>(buffer).subspan(used));
  buffer.resize(used);
  result.bytes = std::move(buffer);
  return result;
}

// write may take only part of the data, so the loop continues from what was accepted. After an
// error the file can hold a partial prefix, which the callers here remove.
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
  // The parent path of a bare file name such as "a.seed" is empty and means the current directory,
  // which open would not accept as an empty string.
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

// False says only that stat failed: besides a missing file, this covers a dangling link or a
// directory that may not be searched.
bool has_metadata(const std::filesystem::path& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

TempFile create_temp_file(const std::filesystem::path& prefix, std::error_code& error) {
  // Shared by all threads of the process, so that two calls at the same moment get different
  // names.
  static std::atomic<std::uint64_t> counter{0};
  error.clear();
  const std::string pid = std::to_string(::getpid());
  // A few attempts: a name can only be taken by a stale file of a crashed process whose pid
  // this process now has.
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::filesystem::path path = prefix;
    // The suffix is appended to the name, not joined as a new component, so the file lies in the
    // target's directory and can be renamed without crossing file systems. Prefix "/u/a.seed", pid
    // 4711 and counter 3 give "/u/a.seed.4711-3.tmp".
    path += "." + pid + "-" + std::to_string(counter.fetch_add(1)) + ".tmp";
    // O_EXCL makes the creation itself the claim on the name, and mode 0600 applies from the first
    // moment, before any content is written.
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
  // Synced before the caller moves the file, so that after a crash the final name does not stand
  // for content that never reached the disk.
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
  // These two codes mean that the flag is not supported. Others, such as EEXIST for a name already
  // taken, are real answers and must not lead to a second attempt.
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // A file system without RENAME_NOREPLACE: link() refuses an existing target just as
  // atomically; the source name is then dropped.
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  ::unlink(from.c_str());
  return {};
}

std::error_code publish_new_file(const std::filesystem::path& path,
                                 std::span<const std::uint8_t> bytes) {
  std::error_code error;
  TempFile temp = write_temp_file(path, bytes, error);
  if (error) return error;
  // A caller that loses a race for the name gets the file-exists error here, with the winner's
  // file untouched and its own temporary file removed.
  if ((error = rename_no_replace(temp.path, path))) {
    ::unlink(temp.path.c_str());
    return error;
  }
  (void)fsync_directory(path.parent_path());
  return {};
}

// Polls with a non-blocking flock, because a blocking one has no timeout. The pauses run 1, 2, 4,
// 8, 16, 32 and then 50 ms, the last one cut to the time left, after which one more attempt is
// made. A wait of zero still tries once. The lock belongs to the open file, so it ends when its
// last descriptor is closed.
std::error_code lock_exclusive(int fd, std::chrono::milliseconds wait) noexcept {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + wait;
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return last_error();
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return std::make_error_code(std::errc::operation_would_block);
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// Turns a broken path rule into InvalidConfiguration with the rule's own text, so callers have a
// single exception type to handle.
void require_path_component(std::string_view argument, std::string_view value) {
  try {
    base::check_path_component(argument, value);
  } catch (const base::PathRuleError& e) {
    throw KeyringError::invalid_configuration(e.what());
  }
}

void require_path(std::string_view argument, const std::filesystem::path& value) {
  try {
    base::check_path(argument, value.native());
  } catch (const base::PathRuleError& e) {
    throw KeyringError::invalid_configuration(e.what());
  }
}

// On failure `stage` names the step that was reached, and the file at `path` is left as it was,
// since it is touched only by the final rename.
std::error_code replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                             ReplaceStage& stage) {
  std::error_code error;
  stage = ReplaceStage::Create;
  TempFile temp = create_temp_file(path, error);
  if (error) return error;
  stage = ReplaceStage::Write;
  struct stat existing {};
  // Carries over the permissions of the file being replaced, before any content is written. The
  // mask drops the file type bits: 0100644 becomes 0644. When there is no file yet, the temporary
  // file keeps its 0600.
  if (::stat(path.c_str(), &existing) == 0 &&
      ::fchmod(temp.fd.get(), existing.st_mode & 07777) != 0) {
    error = last_error();
  }
  if (!error) error = write_all(temp.fd.get(), bytes);
  if (!error && ::fsync(temp.fd.get()) != 0) error = last_error();
  if (!error) {
    stage = ReplaceStage::Rename;
    temp.fd = Fd();
    // rename swaps the name atomically, so a reader opening the path finds either the whole old
    // file or the whole new one.
    if (::rename(temp.path.c_str(), path.c_str()) != 0) error = last_error();
  }
  if (error) {
    ::unlink(temp.path.c_str());
    return error;
  }
  (void)fsync_directory(path.parent_path());
  // The new content is already in place here, so a failed directory sync is not reported as a
  // failed replacement.
  return {};
}

// Replaces byte for byte, so the length stays the same and bytes outside the list, UTF-8 included,
// pass unchanged. The result cannot be turned back into the id: "a/b" and "a:b" both give "a_b".
std::string sanitize_blob_name(std::string_view key_id) {
  std::string name(key_id);
  for (char& c : name) {
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return name;
}

}  // namespace fenra::keyring::detail
