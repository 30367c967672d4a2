#pragma once

// The gate every store runs before it stores a key revocation, and the rules its write applies.
//
// A revocation names its subject by the SHA-256 of the subject's raw Ed25519 key, never by the
// key id alone (a key id carries a label in clear text). Its signatures cover
// `revocation_envelope` only, so every typed column is bound to the envelope member of the same
// name; the revoker's hybrid signature is verified against the keys this directory holds; the
// revoker is the subject itself or holds the `slash` conferral against this node's own trust
// root. Per subject, stored `scrub_timestamp`s strictly increase (the anti-rollback latch), and
// one more than 300 seconds ahead of the clock is never admitted, so a future-dated revocation
// cannot block every later one.
//
// Read-only and stateless: directory reads in sequence on the calling thread, no lock held
// across them; the clock is read by the caller.

#include <optional>
#include <string_view>

#include "fenra/base/instant.hpp"

namespace fenra::records {
struct Revocation;
}
namespace fenra::federation {
class FederationDirectory;
struct AdmissionGate;
}  // namespace fenra::federation

namespace fenra::federation::admission {

// The revocation's tolerance ahead of the node's clock, in seconds.
inline constexpr std::int64_t kRevocationScrubToleranceSeconds = 300;

// The producer's half of the binding below: cuts `revoked_at`, `effective_at` and
// `scrub_timestamp` to whole milliseconds and writes every typed column into the envelope under
// its own name (members already there are replaced in place), so the record passes the check.
// Throws FederationError (InvalidArgument) when the envelope is not a JSON object.
void bind_revocation_subject(records::Revocation& revocation);

// RevocationEnvelopeUnbound unless every typed column (revocation_id, revoked_key_id,
// revoked_key_sha256_ed25519_raw, revoking_key_id, reason, revoked_at, effective_at,
// scrub_timestamp) is present in the envelope and equal to it as JSON (an unset optional as
// null, instants as RFC 3339 "+00:00" text), and the three instants carry whole microseconds.
void check_revocation_envelope_binding(const records::Revocation& revocation);

// RegionRejected unless the region is exactly "us", "eu" or "apac".
void check_observed_region(std::string_view observed_region);

// RevocationScrubSkew when `scrub_timestamp` lies more than `tolerance_seconds` after `now`.
void check_revocation_scrub_ceiling(const records::Revocation& revocation, base::Instant now,
                                    std::int64_t tolerance_seconds);

// RevocationBoundInvalid unless the envelope's `revoked_after` and the typed one agree (both
// absent passes), read as RFC 3339, lie no later than `effective_at` and carry whole
// microseconds.
void check_revocation_bound(const records::Revocation& revocation);

// RevocationRollback when a held scrub instant of the subject exists and is not strictly earlier
// than the offered one.
void check_revocation_rollback(std::string_view subject, std::optional<base::Instant> held,
                               base::Instant offered);

// Passes for a self-revocation (the revoker's held Ed25519 key digests to the subject) or a
// revoker holding `slash` conferred against this node's own trust root; DelegatedScopeUnauthorized
// otherwise (an empty revoker included), NodeIdentityUnset without a node identity. Directory
// failures pass unchanged.
void check_revocation_authority(const FederationDirectory& directory,
                                const records::Revocation& revocation);

// The checks up to the write, in order: storage stability of the envelope (which `revocation`
// then holds in its stored form), envelope binding, the trust gate (when one is installed and the
// revoker is named), the content hash's hexadecimal shape, the subject digest and its second
// name, the revoker's signature, authority, region and scrub ceiling. Nothing is written.
void admit_revocation(const FederationDirectory& directory, records::Revocation& revocation,
                      const AdmissionGate* trust_gate, base::Instant now);

}  // namespace fenra::federation::admission
