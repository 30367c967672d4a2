/*
 * Loads and saves a node's 64-byte private identity and makes new ones from random bytes. Loading
 * keeps three outcomes apart: an identity, an empty optional when no file exists, and an error for
 * a file that is unreadable or malformed. Saving writes a sibling temporary file, flushes it,
 * renames it over the target and then flushes the directory. That order must hold, so that a crash
 * leaves either the old key or the complete new one.
 */
#include "bravindle/driver/identity_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

#include "bravindle/core/error.hpp"

namespace bravindle::driver {

// Returns 0 or an errno value. A short write resumes where it stopped: if 40 of 64 bytes go out,
// the next call offers the remaining 24. An empty span returns 0 without a write.
int detail::write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write that makes no progress ends the loop, which could otherwise spin forever.
    if (n == 0) return EIO;
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

namespace {

// Stays in the target's directory, so the rename does not cross filesystems; node.key gives
// node.tmp.
std::filesystem::path tmp_path(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp.replace_extension("tmp");
  return tmp;
}

IdentityFileError system_error(int err, const std::string& what) {
  const std::error_code code(err, std::generic_category());
  return {code, what + ": " + code.message()};
}

// Forces the file behind `fd` to stable storage.
bool flush_fd(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
  return ::fsync(fd) == 0;
}

}  // namespace

// Writes the reason to error only on failure, and error may be null.
std::optional<NodeIdentity> NodeIdentity::from_private_bytes(
    std::span<const std::uint8_t, 64> bytes, std::string* error) {
  auto made = Identity::from_private_key(ByteView(bytes.data(), bytes.size()));
  if (!made) {
    if (error) *error = made.error().display();
    return std::nullopt;
  }
  return NodeIdentity(fenra::crypto::SecretBytes<64>(bytes), std::move(made).value());
}

NodeIdentity NodeIdentity::generate() {
  fenra::crypto::SecretBytes<64> bytes;
  secure_random(bytes.mutable_bytes());
  // Any 64 bytes make an identity: the X25519 key is clamped and the Ed25519 half is a seed.
  return *from_private_bytes(bytes.bytes());
}

Result<std::optional<NodeIdentity>, IdentityFileError> load_identity_file(
    const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // A failed check, such as a denied directory, must not pass for a missing file.
    if (ec && ec != std::errc::no_such_file_or_directory)
      return Err{IdentityFileError{ec, ec.message()}};
    return std::optional<NodeIdentity>{};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err{system_error(errno != 0 ? errno : EIO, path.string())};
  fenra::crypto::SecretBytes<64> bytes;
  in.read(reinterpret_cast<char*>(bytes.data()), 64);
  const std::size_t got = static_cast<std::size_t>(in.gcount());
  std::size_t length = got;
  // Counts the excess so the message gives the true size: a 70-byte file reads 64, then adds 6.
  if (got == 64) {
    char extra = 0;
    while (in.read(&extra, 1)) ++length;
  }
  // A short file sets eof and fail but not bad, so it goes on to the size check.
  if (in.bad()) return Err{system_error(EIO, path.string())};
  const std::string refusal = "; refusing to replace it, restore a backup or move the file aside";
  if (length != 64) {
    return Err{IdentityFileError{
        std::make_error_code(std::errc::invalid_argument),
        path.string() + " has wrong size: " + std::to_string(length) + " (expected 64)" + refusal}};
  }
  std::string why;
  auto identity = NodeIdentity::from_private_bytes(bytes.bytes(), &why);
  if (!identity) {
    return Err{IdentityFileError{
        std::make_error_code(std::errc::invalid_argument),
        path.string() + " holds 64 bytes that are not a valid identity (" + why + ")" + refusal}};
  }
  return std::optional<NodeIdentity>(std::move(*identity));
}

std::optional<IdentityFileError> save_identity_file(const std::filesystem::path& path,
                                                    const NodeIdentity& identity) {
  const std::filesystem::path tmp = tmp_path(path);
  // Readable by the owner only from the moment the file exists: a private key never sits on
  // disk under the umask's mode.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return system_error(errno, tmp.string());
  const auto bytes = identity.private_bytes();
  if (const int err = detail::write_all(fd, bytes); err != 0) {
    ::close(fd);
    return system_error(err, err == EIO ? tmp.string() + ": write zero" : tmp.string());
  }
  if (!flush_fd(fd)) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return system_error(err, tmp.string());
  }
  if (::close(fd) != 0) return system_error(errno, tmp.string());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return system_error(errno, path.string());
  // The rename itself lasts through a crash only once the directory is flushed. An error from here
  // on comes back with the new file already in place.
  if (path.has_parent_path()) {
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return system_error(errno, path.parent_path().string());
    const bool ok = flush_fd(dir);
    const int err = errno;
    ::close(dir);
    if (!ok) return system_error(err, path.parent_path().string());
  }
  return std::nullopt;
}

}  // namespace bravindle::driver
