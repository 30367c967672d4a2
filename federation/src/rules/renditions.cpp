/*
 * Turns attestation rows into rendition records, and those records into column values.
 * rendition_of yields nothing when a required media member is missing or malformed, so ordinary
 * rows are skipped without an error, whereas decode_sha256_hex throws on bad input.
 * rendition_columns expects digests that already passed the checks in rendition_of.
 */
#include "fenra/federation/rules/renditions.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/federation_error.hpp"
#include "rules/plain_number.hpp"

namespace fenra::federation::rules {

namespace {

namespace json = base::json;

bool hex_digit(char c, bool upper_too) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upper_too && c >= 'A' && c <= 'F');
}

bool sha256_hex(const json::Value* value, bool upper_too) {
  if (value == nullptr || !value->is_string()) return false;
  const std::string& text = value->as_string();
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [&](char c) { return hex_digit(c, upper_too); });
}

// A width or height that does not fit 32 bits is treated as absent and does not reject the
// rendition: 4294967295 is kept, 4294967296 becomes nullopt.
std::optional<std::uint32_t> dimension(const json::Value* value) {
  const std::optional<std::uint64_t> number = plain_unsigned(value);
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

// Touching only A to F is enough because the text has already passed sha256_hex.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::optional<records::Rendition> rendition_of(const records::Attestation& row) {
  if (!row.attestation_envelope.is_object()) return std::nullopt;
  const json::Value* media = row.attestation_envelope.find("media");
  if (media == nullptr || !media->is_object()) return std::nullopt;
  const json::Value* derived_from = media->find("derived_from");
  const json::Value* digest = media->find("digest");
  const json::Value* format = media->find("format");
  const std::optional<std::uint64_t> size = plain_unsigned(media->find("size"));
  // derived_from must already be lower case, while digest may mix cases and is lowered below. The
  // pointers may be null here: sha256_hex tests its own, and format is tested before use.
  if (!sha256_hex(derived_from, false) || !sha256_hex(digest, true) || !size || *size == 0 ||
      format == nullptr || !format->is_string()) {
    return std::nullopt;
  }
  records::Rendition rendition;
  rendition.rendition_sha256_hex = lower(digest->as_string());
  rendition.original_sha256_hex = derived_from->as_string();
  rendition.format = format->as_string();
  rendition.size = *size;
  rendition.width = dimension(media->find("width"));
  rendition.height = dimension(media->find("height"));
  // An absent, non-string or unlisted name leaves the role at "other"; it does not reject the row.
  rendition.role = "other";
  if (const json::Value* name = media->find("name"); name != nullptr && name->is_string()) {
    const std::string& text = name->as_string();
    if (text == "thumbnail" || text == "poster" || text == "transcode" || text == "caption_track") {
      rendition.role = text;
    }
  }
  rendition.source_attestation_id = row.attestation_id;
  rendition.cohort_scope = row.cohort_scope;
  return rendition;
}

RenditionColumns rendition_columns(const records::Rendition& rendition) {
  const auto widened = [](const std::optional<std::uint32_t>& v) -> std::optional<std::int64_t> {
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
  };
  RenditionColumns columns;
  columns.rendition_sha256 = base::hex_decode(rendition.rendition_sha256_hex);
  columns.original_sha256 = base::hex_decode(rendition.original_sha256_hex);
  // Sizes above the signed 64-bit maximum are clamped, since a plain cast would turn them
  // negative: 9223372036854775808 is stored as 9223372036854775807.
  columns.size = static_cast<std::int64_t>(std::min<std::uint64_t>(
      rendition.size, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  columns.width = widened(rendition.width);
  columns.height = widened(rendition.height);
  return columns;
}

std::vector<std::uint8_t> decode_sha256_hex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = base::hex_decode(text);
  } catch (const base::Error& error) {
    throw records::FederationError::invalid_argument("sha256 hex `" + std::string(text) +
                                                     "`: " + error.what());
  }
  // Valid hex of the wrong length gets this far: 62 digits decode to 31 bytes and are refused.
  // Callers may rely on exactly 32 bytes.
  if (bytes.size() != 32) {
    throw records::FederationError::invalid_argument("sha256 hex `" + std::string(text) +
                                                     "`: " + std::to_string(bytes.size()) +
                                                     " bytes, expected 32");
  }
  return bytes;
}

// rendition_of stores digests in lower case, so comparing the text gives the same order as
// comparing the digest bytes.
void sort_renditions(std::vector<records::Rendition>& renditions) {
  std::sort(renditions.begin(), renditions.end(), [](const auto& a, const auto& b) {
    return a.rendition_sha256_hex < b.rendition_sha256_hex;
  });
}

}  // namespace fenra::federation::rules
