#pragma once

// The stack's long-term key pair: X25519 for encryption, Ed25519 for signatures, named by its
// 16-byte hash.
//
//   public key form   X25519 public (32) | Ed25519 public (32)
//   private key form  X25519 private (32) | Ed25519 seed (32)
//   identity hash     SHA-256(public key form)[0..16]
//   ciphertext        ephemeral X25519 public (32) | token under
//                     HKDF(X25519(eph, target), salt = target identity hash, 64 bytes)
//
// Identities are immutable once built and shared read-only across threads.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bravindle/core/error.hpp"
#include "bravindle/core/result.hpp"
#include "bravindle/core/token.hpp"
#include "bravindle/core/types.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/crypto/x25519.hpp"

namespace bravindle {

inline constexpr std::size_t kIdentityKeyBytes = 64;
inline constexpr std::size_t kIdentityCiphertextMinBytes = 96;

using PublicKeyBytes = std::array<std::uint8_t, 64>;
using NameHash = std::array<std::uint8_t, 10>;
using DozizozId = std::array<std::uint8_t, 10>;

// A short-lived X25519 key of a destination. The private key is wiped when the entry goes.
struct Dozizoz {
  fenra::crypto::SecretBytes<32> private_key;
  std::array<std::uint8_t, 32> public_key{};
  std::uint64_t created_ms = 0;  // core clock when made; 0 when loaded from a file

  // The entry for a private key, with its derived public key.
  static Dozizoz from_private(std::span<const std::uint8_t, 32> private_key,
                              std::uint64_t created_ms);
};

// SHA-256(dozizoz X25519 public key)[0..10].
DozizozId dozizoz_id(std::span<const std::uint8_t, 32> public_key);

class Identity {
 public:
  // 64 bytes (else InvalidKeyLength) whose Ed25519 half is a valid point (else
  // InvalidKeyMaterial). No private half.
  static Result<Identity, CoreCryptoError> from_public_key(ByteView bytes);
  // 64 bytes (else InvalidKeyLength): the X25519 private key and the Ed25519 seed.
  static Result<Identity, CoreCryptoError> from_private_key(ByteView bytes);

  const Hash16& hash() const noexcept { return hash_; }
  PublicKeyBytes public_key() const;
  const fenra::crypto::X25519PublicKey& x25519_public() const noexcept { return x25519_public_; }
  const fenra::crypto::Ed25519PublicKey& ed25519_public() const noexcept { return ed25519_public_; }
  bool has_private_key() const noexcept { return private_ != nullptr; }

  // Ed25519 over the message; none without the private half.
  std::optional<fenra::crypto::Ed25519Signature> sign(ByteView message) const;
  // False at once for a signature that is not 64 bytes.
  bool verify(ByteView message, ByteView signature) const;
  // X25519(own private key, peer); none without the private half.
  std::optional<fenra::crypto::X25519SharedSecret> agree(
      std::span<const std::uint8_t, 32> peer) const;

 private:
  // Shared by copies; wiped when the last copy goes.
  struct Private {
    fenra::crypto::SecretBytes<32> x25519;
    fenra::crypto::Ed25519KeyPair ed25519;
  };
  Identity() = default;

  fenra::crypto::X25519PublicKey x25519_public_{};
  fenra::crypto::Ed25519PublicKey ed25519_public_{};
  Hash16 hash_{};
  std::shared_ptr<const Private> private_;
};

// SHA-256(public key form)[0..16], whether or not the key is a valid point.
Hash16 identity_hash_of(std::span<const std::uint8_t, 64> public_key);

// Encrypts to `target` with the caller's fresh 32-byte ephemeral secret and 16-byte IV (both
// from the secure random source, new for every message). EncryptionFailed when the token
// cannot be made (a wrong IV length).
Result<std::vector<std::uint8_t>, CoreCryptoError> identity_encrypt(
    const Identity& target, std::span<const std::uint8_t, 32> ephemeral_secret, ByteView iv,
    ByteView plaintext);

// Decryption with the identity's own key only: NoPrivateKey first, then DecryptionFailed for a
// ciphertext under 96 bytes or one that does not open.
Result<std::vector<std::uint8_t>, CoreCryptoError> decrypt(const Identity& identity,
                                                           ByteView ciphertext);

struct IdentityDecrypted {
  std::vector<std::uint8_t> plaintext;
  std::optional<DozizozId> dozizoz;  // the dozizoz that opened it; none for the identity key
};
// Tries each dozizoz in list order, then the identity's own key when it has one. The salt is
// always the identity hash. DecryptionFailed when nothing opens it.
Result<IdentityDecrypted, CoreCryptoError> identity_decrypt(const Identity& identity,
                                                            ByteView ciphertext,
                                                            std::span<const Dozizoz> dozizozs);

// Whether a received announce's destination hash is SHA-256(name hash | identity hash of its
// public key)[0..16]; the fields come back as copies beside the verdict.
struct AnnouncedDestinationCheck {
  DestinationHash destination_hash;
  PublicKeyBytes public_key{};
  std::vector<std::uint8_t> app_data;
  bool matches = false;
};
AnnouncedDestinationCheck announced_destination_matches(
    const DestinationHash& destination_hash, std::span<const std::uint8_t, 64> public_key,
    std::span<const std::uint8_t, 10> name_hash, ByteView app_data);

// A peer record of the edge transport: its own bytes, a public key form and a flag.
struct PeerIdentityEntry {
  std::vector<std::uint8_t> bytes;
  PublicKeyBytes public_key{};
  std::uint8_t flag = 0;
};
struct PeerIdentityFound {
  std::vector<std::uint8_t> bytes;
  std::uint8_t flag = 0;
};
enum class PeerIdentityMiss : std::uint8_t { InputsMissing, NoMatch };
// The first entry whose identity hash equals the query's. An entry whose Ed25519 half is not a
// valid point has no hash and never matches. InputsMissing without a query or with `skip`.
Result<PeerIdentityFound, PeerIdentityMiss> find_by_identity(
    const Identity* query, std::span<const PeerIdentityEntry> entries, bool skip = false);

}  // namespace bravindle
