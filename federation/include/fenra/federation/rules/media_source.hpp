#pragma once

// The media Source struct an attestation envelope may carry under `media`: which blob the row
// describes (its sha256 `digest` and byte `size`), what the bytes are, how they were made and
// which companion blobs belong to it. The struct is closed, never carries a render tier (the
// receiver derives that from verified, sniffed bytes) and every blob it describes as the row's
// own must be cited in the envelope's `evidence_refs[]`.
//
// Every attestation write applies it: admission, and each backend's local-tier write. Pure.

#include <string_view>

#include "fenra/base/json/value.hpp"

namespace fenra::federation::rules {

// Passes an envelope without `media`, with `media` null, or that is not an object. Otherwise
// throws FederationError MediaSourceInvalid naming the first member refused and why; the checks
// run in a fixed order and the first refusal ends them.
void validate_media_source(const base::json::Value& envelope);

// A custody claim of type "holds_bytes:sha256:..." must state the byte length it holds as the
// envelope member `size`: a positive whole number within 64 bits (MediaSourceInvalid for member
// "size" otherwise). Rows of every other type pass without a look at the envelope.
void parse_holds_bytes_claim(const base::json::Value& envelope, std::string_view attestation_type);

}  // namespace fenra::federation::rules
