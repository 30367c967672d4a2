#pragma once

// A revocation: the revoking key declares the subject key revoked from `effective_at` on. The
// subject is named by the SHA-256 of its raw Ed25519 key, optionally also by its key id. Plain
// values in their wire order; the signatures are the record's own fields.

#include <optional>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::records {

struct Revocation {
  std::string revocation_id;
  std::optional<std::string> revoked_key_id;  // checked against the digest at admission
  std::string revoked_key_sha256_ed25519_raw;
  std::string revoking_key_id;
  std::optional<std::string> reason;
  base::Instant revoked_at;
  // May lie before revoked_at (retroactive) or after now (scheduled: not in force yet).
  base::Instant effective_at;
  base::json::Value revocation_envelope;  // the signed document; null is a value of its own
  std::string original_content_hash;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;  // none while the post-quantum half is pending
  std::string scrub_key_id;
  base::Instant scrub_timestamp;
  std::optional<base::Instant> pqc_completed_at;
  std::string observed_region = "us";  // "us", "eu" or "apac", refused elsewhere if other
  // History bound: statements the subject made at or before it still stand. None: unbounded.
  std::optional<base::Instant> revoked_after;
  std::string persist_row_hash;

  bool operator==(const Revocation&) const = default;
};

struct SignedRevocation {
  Revocation revocation;

  bool operator==(const SignedRevocation&) const = default;
};

}  // namespace fenra::records
