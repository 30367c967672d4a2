#pragma once

// One derived rendition of a stored blob (a resized image, a transcode...): which blob it was
// made from, what it is, and the attestation that announced the derivation. Renditions of one
// source are listed by their own digest.

#include <cstdint>
#include <optional>
#include <string>

namespace fenra::records {

struct Rendition {
  std::string rendition_sha256_hex;  // lower-case hexadecimal
  std::string original_sha256_hex;   // the source blob, lower-case hexadecimal
  std::string format;
  std::uint64_t size = 0;               // bytes
  std::optional<std::uint32_t> width;   // pixels, when the format has them
  std::optional<std::uint32_t> height;  // pixels, when the format has them
  std::string role;
  std::string source_attestation_id;
  std::string cohort_scope;

  bool operator==(const Rendition&) const = default;
};

}  // namespace fenra::records
