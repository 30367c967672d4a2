#pragma once

// The gate an attestation envelope passes before a writer compares or stores it: it must have
// an RFC 8785 form, and that form must fit the size cap. And the content hash an attestation's
// `original_content_hash` must equal: SHA-256 of the same canonical bytes. Pure; any thread.

#include <cstdint>
#include <string>

#include "fenra/base/json/value.hpp"

namespace fenra::federation::rules {

// The largest canonical envelope, in bytes, that passes the gate (exactly this many pass).
inline constexpr std::uint64_t kEnvelopeCanonicalCap = 1'048'576;

// Throws records::FederationError: invalid argument "envelope canonicalize: canonicalization
// byte-equivalence violated: jcs (rfc 8785): {canonicalizer's message}" for an envelope with no
// canonical form; EnvelopeTooLarge {canonical length, cap} for one over the cap. The canonical
// bytes are not kept.
void canonicalize_envelope(const base::json::Value& envelope);

// 64 lower-case hex digits of SHA-256 over the envelope's canonical bytes; no size cap. Throws
// the gate's invalid-argument error for an envelope with no canonical form.
std::string envelope_content_hash(const base::json::Value& envelope);

}  // namespace fenra::federation::rules
