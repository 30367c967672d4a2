#pragma once

// The node's transport identity as it is kept in the storage directory: 64 private bytes, the
// X25519 private key followed by the Ed25519 seed. The private bytes live in wiped storage and
// are zeroed when the value goes.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "bravindle/core/identity.hpp"
#include "bravindle/core/result.hpp"
#include "bravindle/driver/node_error.hpp"
#include "fenra/crypto/secret.hpp"

namespace bravindle::driver {

inline constexpr const char* kTransportIdentityFile = "transport_identity";
inline constexpr const char* kDozizozDir = "dozizozs";
inline constexpr const char* kDozizozKeyDir = "dozizozkeys";

class NodeIdentity {
 public:
  // None when the bytes make no identity; `error` then holds the identity error's text.
  static std::optional<NodeIdentity> from_private_bytes(std::span<const std::uint8_t, 64> bytes,
                                                        std::string* error = nullptr);
  // From the system's secure random source.
  static NodeIdentity generate();

  const Identity& identity() const { return identity_; }
  const Hash16& hash() const { return identity_.hash(); }
  std::span<const std::uint8_t, 64> private_bytes() const { return private_.bytes(); }

 private:
  NodeIdentity(const fenra::crypto::SecretBytes<64>& bytes, Identity identity)
      : private_(bytes), identity_(std::move(identity)) {}
  fenra::crypto::SecretBytes<64> private_;
  Identity identity_;
};

// A failed load or save: the system error (when there is one) and the text to show.
struct IdentityFileError {
  std::error_code code;
  std::string message;
};

// None inside the result when the file does not exist. A file of the wrong size or whose bytes
// make no identity is refused (invalid data) and never replaced by the caller.
Result<std::optional<NodeIdentity>, IdentityFileError> load_identity_file(
    const std::filesystem::path& path);

// Writes "<path with extension tmp>" (owner-only), forces it to stable storage, renames it over
// `path` and forces the directory too. A failing step is returned; a temporary file may remain.
std::optional<IdentityFileError> save_identity_file(const std::filesystem::path& path,
                                                    const NodeIdentity& identity);

namespace detail {
// Writes every byte to the descriptor, retrying interrupted writes: 0, or the errno of the
// failure (EIO for a write that took nothing).
int write_all(int fd, std::span<const std::uint8_t> bytes);
}  // namespace detail

// One record file of a hash-named directory ("dozizozs", "dozizozkeys"): written to
// "<32 hex digits>.tmp" and renamed into place; the directory is made when missing. Key
// material is written `owner_only` (0600 from the moment the file exists), other records under
// the umask's mode.
std::optional<NodeError> write_hash_named_file(const std::filesystem::path& dir, const Hash16& hash,
                                               std::span<const std::uint8_t> bytes,
                                               bool owner_only = false);

}  // namespace bravindle::driver
