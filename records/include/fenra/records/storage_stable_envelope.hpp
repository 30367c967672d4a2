#pragma once

// A signed envelope is hashed and signed over its RFC 8785 bytes but stored as the text the
// store's compact JSON writer gives. Before a store hashes or writes an envelope it makes the
// two agree: the envelope is replaced by the value its canonical bytes read back as, and is
// refused when the writer would not reproduce those bytes, so that the stored column always
// hashes to `original_content_hash`.
//
// Our JSON values keep member order, so a value read back from canonical bytes holds its members
// in RFC 8785 order and the compact writer reproduces them, supplementary-plane keys included;
// what the read-back changes in practice is number text (1.0 becomes 1, 2.50 becomes 2.5) and
// member order. The writer comparison stays as the guard that proves it for every envelope.
//
// All refusals are FederationError, invalid argument. Pure; any thread.

#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"

namespace fenra::records {

// The envelope's RFC 8785 bytes, or throws "envelope canonicalize: canonicalization
// byte-equivalence violated: jcs (rfc 8785): ..." for a value that has none (a number that is
// not a finite double, bad UTF-8).
std::string canonical_envelope_bytes(const base::json::Value& envelope);

// On success `envelope` holds the value read back from its canonical bytes; on failure it is
// unchanged. Throws, besides the canonicalize refusal above:
//   "canonical envelope bytes did not re-parse: {error} — this is a canonicalizer defect, not a
//     caller error" for canonical bytes our reader refuses (nesting beyond its budget);
//   the storage-stability refusal, showing both texts, when the writer's bytes differ.
void ensure_storage_stable_envelope(base::json::Value& envelope);

// The same with `canonical` holding the envelope's RFC 8785 bytes, made by the caller from this
// very value: they are not made again. Returns the text the store's writer gives for the
// envelope as it now stands, which equals `canonical`.
std::string ensure_storage_stable_envelope(base::json::Value& envelope, std::string_view canonical);

// The same outcome as the overload above (the same value, text and refusals) for an envelope
// the caller gives up: it is first rewritten in place into what `canonical` reads back as, and
// `canonical` is read only when that rewrite does not write back as those very bytes. On failure
// `envelope` holds an unspecified value.
std::string settle_storage_stable_envelope(base::json::Value& envelope, std::string_view canonical);

// Checks, changing nothing, that the writer writes the envelope as it stands byte for byte as
// its canonical bytes: {"w":1.0} passes ensure_storage_stable_envelope (which rewrites it) but
// fails here. Throws "envelope is not canonical at rest — ..." showing the stored and canonical
// texts.
void check_canonical_at_rest(const base::json::Value& envelope);

// 64 lower-case hex digits of SHA-256 over the canonical bytes: what `original_content_hash`
// holds for this envelope. No size cap.
std::string envelope_content_hash(const base::json::Value& envelope);

}  // namespace fenra::records
