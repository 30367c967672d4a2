#pragma once

// The gate an attestation envelope passes before a writer compares or stores it: it must have
// an RFC 8785 form, and that form must fit the size cap. And the content hash an attestation's
// `original_content_hash` must equal (records/storage_stable_envelope.hpp holds the one copy),
// and the row hash an attestation will carry once its envelope is stored in that form. Pure;
// any thread.

#include <cstdint>
#include <string>

#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/storage_stable_envelope.hpp"

namespace fenra::federation::rules {

// The largest canonical envelope, in bytes, that passes the gate (exactly this many pass).
inline constexpr std::uint64_t kEnvelopeCanonicalCap = 1'048'576;

// Throws records::FederationError: invalid argument "envelope canonicalize: canonicalization
// byte-equivalence violated: jcs (rfc 8785): {canonicalizer's message}" for an envelope with no
// canonical form; EnvelopeTooLarge {canonical length, cap} for one over the cap. The canonical
// bytes are not kept.
void canonicalize_envelope(const base::json::Value& envelope);

// 64 lower-case hex digits of SHA-256 over the envelope's canonical bytes; no size cap.
using records::envelope_content_hash;

// The persist_row_hash `row` carries once its envelope is in storage-stable form, computed on a
// copy: genesis and the trust dimensions learn the hash a row is, or will be, stored under
// before any store holds it. Throws the refusals of ensure_storage_stable_envelope, or the row
// hash's own failure, unchanged.
std::string stable_attestation_row_hash(const records::Attestation& row);

}  // namespace fenra::federation::rules
