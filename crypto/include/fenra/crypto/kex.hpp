#pragma once

// The one-message key exchange: the initiator, knowing the peer's public keys, sends one
// handshake message and obtains a 32-byte session key; the responder, holding the private
// halves, derives the same key from the message. Two algorithms:
//
//   hybrid     X25519 and ML-KEM-768, both secrets into HKDF-SHA256; secret while either holds.
//   classical  X25519 alone (the fallback form; the federation responder refuses it).
//
// Both sides feed HKDF identical bytes: the responder uses its own public keys where the
// initiator uses the peer's. Every function is a pure function of its arguments, the OS random
// source and the RNG latch; any number may run at once on any threads. Nothing is returned on
// failure and no state survives a call.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/crypto/error.hpp"
#include "fenra/crypto/mlkem768.hpp"
#include "fenra/crypto/x25519.hpp"

namespace fenra::crypto {

inline constexpr std::string_view kHybridKexAlgorithm = "hybrid-x25519-mlkem768-hkdf-sha256-v1";
inline constexpr std::string_view kClassicalKexAlgorithm = "classical-x25519-hkdf-sha256-v1";
inline constexpr std::size_t kSessionKeyBytes = 32;

using SessionKey = SecretBytes<kSessionKeyBytes>;

// The exchange's error. what() is the display text; debug_string() the variant name and
// fields, which the edge's own error text embeds.
class KexError : public base::Error {
 public:
  enum class Kind : std::uint8_t { Crypto, AlgorithmMismatch, MlKemOnlyRejected };

  // "hybrid_kex crypto: " + the inner error's display.
  static KexError crypto(CryptoError error);
  // "hybrid_kex algorithm mismatch: observed {observed}, expected {expected}".
  static KexError algorithm_mismatch(std::string observed, std::string_view expected);
  // The error for a request to run without the X25519 half; no operation here returns it.
  static KexError ml_kem_only_rejected();

  Kind kind() const noexcept { return kind_; }
  // The inner error of Crypto; nullopt for the other variants.
  const std::optional<CryptoError>& crypto_error() const noexcept { return crypto_; }
  // The fields of AlgorithmMismatch; empty for the other variants.
  const std::string& observed() const noexcept { return observed_; }
  const std::string& expected() const noexcept { return expected_; }

  // `Crypto(SerializationError("…"))`, `AlgorithmMismatch { observed: "…", expected: "…" }`,
  // `MlKemOnlyRejected`.
  std::string debug_string() const;

 private:
  KexError(Kind kind, std::string display);

  Kind kind_;
  std::optional<CryptoError> crypto_;
  std::string observed_;
  std::string expected_;
};

// Members in this order on the wire. The ciphertext is 1088 bytes when well formed; any length
// is carried, and a wrong one is refused when the responder decapsulates.
struct HybridHandshakeMsg {
  std::string algorithm;
  X25519PublicKey x25519_ephemeral_pub{};
  std::vector<std::uint8_t> mlkem768_ciphertext;
  bool operator==(const HybridHandshakeMsg&) const = default;
};

struct ClassicalHandshakeMsg {
  std::string algorithm;
  X25519PublicKey x25519_ephemeral_pub{};
  bool operator==(const ClassicalHandshakeMsg&) const = default;
};

// What a responder decoded.
using HandshakeMessage = std::variant<HybridHandshakeMsg, ClassicalHandshakeMsg>;

struct HybridKexInitiation {
  HybridHandshakeMsg message;
  SessionKey session_key;
};

struct ClassicalKexInitiation {
  ClassicalHandshakeMsg message;
  SessionKey session_key;
};

// X25519 ephemeral agreement with the peer's key, ML-KEM-768 encapsulation to the peer's key,
// the hybrid derivation. The first failing step's CryptoError comes back as KexError::Crypto.
HybridKexInitiation kex_initiate(std::span<const std::uint8_t, kX25519KeyBytes> peer_x25519_public,
                                 std::span<const std::uint8_t> peer_mlkem768_encapsulation_key);

ClassicalKexInitiation kex_initiate_classical(
    std::span<const std::uint8_t, kX25519KeyBytes> peer_x25519_public);

// The message's algorithm must be kHybridKexAlgorithm byte for byte (else AlgorithmMismatch).
// The own X25519 public key is computed from the private key; the own encapsulation key is used
// as given (one that does not match the seed just gives a different session key). Draws no
// randomness.
SessionKey kex_respond_hybrid(std::span<const std::uint8_t, kX25519KeyBytes> own_x25519_private,
                              std::span<const std::uint8_t> own_mlkem768_seed,
                              std::span<const std::uint8_t> own_mlkem768_encapsulation_key,
                              const HybridHandshakeMsg& message);

SessionKey kex_respond_classical(std::span<const std::uint8_t, kX25519KeyBytes> own_x25519_private,
                                 const ClassicalHandshakeMsg& message);

// The wire form: one compact JSON object, members in declared order, the byte fields as arrays
// of integers 0..255. Cannot fail.
std::string encode_hybrid_handshake_json(const HybridHandshakeMsg& message);
std::string encode_classical_handshake_json(const ClassicalHandshakeMsg& message);

// Accept an object (members in any order, unknown members ignored) or an array of the fields in
// declared order. Throw base::json::ParseError on anything else: "missing field `x`",
// "duplicate field `x`", "invalid length N, expected struct HybridHandshakeMsg with 3 elements"
// (ClassicalHandshakeMsg: 2), "invalid length N, expected an array of length 32", an element
// outside 0..255, trailing characters, with the reader's position appended.
HybridHandshakeMsg decode_hybrid_handshake_json(std::string_view text);
ClassicalHandshakeMsg decode_classical_handshake_json(std::string_view text);

// The edge's error of a federation key-exchange session.
class FederationSessionError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    KexFailed,
    MissingMlKemPrivateKey,
    ClassicalRetired,
    MlKemOnlyRejected,
    PeerLacksMlKem,
    AlgorithmMismatch,
  };

  // "KEX primitive failed: " + the KexError's debug rendering.
  static FederationSessionError kex_failed(KexError error);
  static FederationSessionError missing_mlkem_private_key();
  static FederationSessionError classical_retired();
  static FederationSessionError ml_kem_only_rejected();
  static FederationSessionError peer_lacks_mlkem();
  // "{context} algorithm mismatch — observed {observed}, expected {expected}".
  static FederationSessionError algorithm_mismatch(std::string context, std::string observed,
                                                   std::string expected);

  Kind kind() const noexcept { return kind_; }
  // The KexError of KexFailed; nullopt otherwise.
  const std::optional<KexError>& kex_error() const noexcept { return kex_; }

 private:
  FederationSessionError(Kind kind, std::string display);

  Kind kind_;
  std::optional<KexError> kex_;
};

// The responder's key set, borrowed for the call. The ML-KEM-768 halves are optional: a node
// without them cannot answer, since the classical path is retired.
struct FederationResponderKeys {
  std::span<const std::uint8_t, kX25519KeyBytes> x25519_private;
  std::optional<std::span<const std::uint8_t>> mlkem768_seed;
  std::optional<std::span<const std::uint8_t>> mlkem768_encapsulation_key;
};

// The edge's responder: refuses the classical message, then a key set without its ML-KEM-768
// halves, then runs kex_respond_hybrid, wrapping a KexError. Throws FederationSessionError.
SessionKey respond_federation_handshake(const FederationResponderKeys& keys,
                                        const HandshakeMessage& message);

}  // namespace fenra::crypto
