#pragma once

// The rendition index every store keeps beside its attestations: one row per derived rendition
// (a resized image, a poster frame, a transcode), keyed by the rendition's own digest and naming
// the original it was made from and the attestation that announced it. The rows are projections
// with no authority of their own: each store derives them with rendition_of in the transaction
// (or lock hold) that stores the attestation, replaces the row of the same rendition digest, and
// drops the rows of an attestation that is retracted or purged. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/records/attestation.hpp"
#include "fenra/records/rendition.hpp"

namespace fenra::federation::rules {

// The rendition an attestation describes, or none. Only an envelope that is a JSON object whose
// `media` object holds `derived_from` (exactly 64 lower-case hexadecimal digits), `digest` (64
// hexadecimal digits of either case), a whole-number `size` other than 0 (written in plain
// decimal digits, within 64 bits) and a text `format` describes one. `width` and `height` are
// kept when they are whole numbers within 32 bits; the role is `name` when it is exactly
// "thumbnail", "poster", "transcode" or "caption_track", else "other". Both digests are answered
// in lower case; the source is the row's id and the scope its cohort_scope.
std::optional<records::Rendition> rendition_of(const records::Attestation& row);

// A rendition's values as the relational stores' columns hold them: both digests as their 32
// bytes, the size clamped to the signed 64-bit range of the column, width and height widened to
// signed 64 bits. `rendition` comes from rendition_of (digests already checked).
struct RenditionColumns {
  std::vector<std::uint8_t> rendition_sha256;
  std::vector<std::uint8_t> original_sha256;
  std::int64_t size = 0;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
};
RenditionColumns rendition_columns(const records::Rendition& rendition);

// The original digest argument of list_derived_hex, decoded: its 32 bytes. Either letter case is
// read; otherwise invalid_argument "sha256 hex `{text}`: {decoder's error}" or "sha256 hex
// `{text}`: {n} bytes, expected 32", refused before any store work.
std::vector<std::uint8_t> decode_sha256_hex(std::string_view text);

// The renditions answer: ascending by rendition digest (lower-case hex orders as its bytes).
void sort_renditions(std::vector<records::Rendition>& renditions);

}  // namespace fenra::federation::rules
