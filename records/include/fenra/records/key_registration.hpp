#pragma once

// The proof a key record carries of its own registration, and its one check. A record holds a
// signed `registration_envelope`, the SHA-256 of the envelope's RFC 8785 bytes and a hybrid
// signature pair over those bytes by `scrub_key_id`: the key itself (self-signed) or a key the
// directory already holds. Every path that admits or replaces a key record runs
// verify_key_registration first.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/base/error.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::records {

class PublicKeyLookup;

// Checks the registration proof of `record`. A pure read: at most one lookup (of the signer,
// only when the record is not self-signed), nothing written. Returns the hybrid outcome, which
// under the Strict policy used here is always HybridVerified. Throws FederationError: kind
// InvalidArgument for a malformed record, SignatureInvalid for a proof that does not hold, and
// whatever the lookup throws, unchanged.
VerifyOutcome verify_key_registration(const PublicKeyLookup& directory, const KeyRecord& record);

// Throws FederationError (InvalidArgument) unless `pubkey_ed25519_base64` is standard padded
// base64 of exactly 32 bytes. The key is not checked to be a curve point.
void decode_ed25519_pubkey(const KeyRecord& record);

// Whether `registration_envelope` names the record's subject: `identity_type`, `key_id` and
// `pubkey_ed25519_base64` always, `pubkey_ml_dsa_65_base64` and `valid_until` when the record
// has them (an envelope naming an absent one must give it as null), each equal to the record's.
// Fields are checked in ascending name order. Nothing when it binds, else the refusal's text.
std::optional<std::string> check_registration_envelope_binds(const KeyRecord& record);

// A base64 Ed25519 public key that is not standard padded base64 of 32 bytes.
class Ed25519PubkeyError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    NotBase64,    // "ed25519 pubkey is not base64: {error}"
    WrongLength,  // "ed25519 pubkey is {n} bytes, not 32"
  };
  Ed25519PubkeyError(Kind kind, std::string message)
      : base::Error(std::move(message)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// A value's JSON text as a binding refusal shows it: unchanged up to 48 characters (code points),
// otherwise its first 44 characters, U+2026, a double quote and " (<n> chars)".
std::string clipped_rendering(std::string_view rendering);

// The SHA-256 of the decoded 32-byte key. Throws Ed25519PubkeyError.
std::array<std::uint8_t, 32> ed25519_pubkey_sha256(std::string_view pubkey_b64);

}  // namespace fenra::records
