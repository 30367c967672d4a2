#pragma once

// Per-user Ed25519 seed files of the node server: one file "<user id>.ed25519.seed" per user in
// a user seed directory, exactly 32 raw bytes, owner-only (0600). A file, once written, is the
// user's identity key for as long as it exists: it is never rewritten, whatever its content.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"
#include "fenra/keyring/hardware_signer.hpp"

namespace fenra::keyring {

// A message with an optional underlying cause; what() is "message" or "message: cause".
class UserSeedError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    InvalidUserId,   // the user id cannot name a file inside the directory (the path rule's text)
    CreateDir,       // "create user seed dir <dir>" with the I/O error
    Read,            // "read user ed25519 seed <path>" with the I/O error
    WrongLength,     // "<path> must be a 32-byte ed25519 seed"
    Mint,            // "mint user ed25519 seed: <draw error>"
    Write,           // "write <path>" with the I/O error
    InvalidSeedDir,  // the directory path holds a NUL byte (the path rule's text)
  };

  UserSeedError(Kind kind, std::string message, std::optional<std::string> cause = std::nullopt);

  Kind kind() const noexcept { return kind_; }
  // The message without the cause.
  const std::string& context() const noexcept { return context_; }
  const std::optional<std::string>& cause() const noexcept { return cause_; }

 private:
  Kind kind_;
  std::string context_;
  std::optional<std::string> cause_;
};

// The user's signer (alias = user id) from "<user id>.ed25519.seed" in `seed_dir`, minting the
// file with fill_random when absent (the directory and its parents are created first). The user
// id must pass base::check_path_component (not empty, "." or "..", no '/', '\', NUL or control
// character) and `seed_dir` base::check_path, before anything is touched, so outside input never
// moves the file out of the directory. Only a regular file is read as a seed, and at most 33
// bytes of it.
//
// Concurrent first calls for one user, in one process or several, end with one key: the seed is
// written to a private temporary file and moved onto its name only if that name is still free;
// a caller that loses the race reads the winner's file (a file that keeps appearing and vanishing
// ends in a Write error after a few rounds). An existing file of the wrong length, or one that
// cannot be read, is an error until an operator repairs or removes it; it is never replaced. A
// failed write leaves no file behind.
std::unique_ptr<HardwareSigner> load_user_ed25519_signer(std::string_view user_id,
                                                         const std::filesystem::path& seed_dir);

}  // namespace fenra::keyring
