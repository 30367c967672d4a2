/*
 * Refuses a rendition whose cohort scope differs from that of its original. check_rendition_scope
 * reads the original's digest from the envelope, asks the caller's lookup for the scope of that
 * blob, and passes both scopes to check_rendition_placement, which compares them as exact strings.
 */
#include "fenra/federation/rules/rendition_placement.hpp"

#include <algorithm>
#include <vector>

#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/rules/renditions.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::rules {

void check_rendition_placement(std::string_view rendition_scope, std::string_view original_scope) {
  if (rendition_scope == original_scope) return;
  throw records::FederationError(records::federation_error::MediaSourceInvalid{
      "derived_from",
      "this node holds the original at cohort_scope `" + std::string(original_scope) +
          "`; a rendition is placed in the same crossing as its original (VR 3.3.13, "
          "RUZ/MEDIA_SOURCE.md \u00a75), not `" +
          std::string(rendition_scope) + "`"});
}

void check_rendition_scope(const base::json::Value& envelope, std::string_view cohort_scope,
                           const HeldBlobScope& held) {
  if (!envelope.is_object()) return;
  const base::json::Value* media = envelope.find("media");
  if (media == nullptr || !media->is_object()) return;
  const base::json::Value* derived_from = media->find("derived_from");
  if (derived_from == nullptr || !derived_from->is_string()) return;
  // Decoding comes before the test of held, so a malformed digest is refused even when no lookup
  // is supplied. It also ensures that exactly 32 bytes are copied below.
  const std::vector<std::uint8_t> digest = decode_sha256_hex(derived_from->as_string());
  if (!held) return;
  BlobHash original{};
  std::copy(digest.begin(), digest.end(), original.begin());
  std::optional<std::string> original_scope;
  try {
    original_scope = held(original);
  } catch (const BlobError& error) {
    throw records::FederationError::backend(std::string("held blob cohort_scope: ") + error.what());
  }
  // Without a known scope for the original there is nothing to compare, so the rendition passes.
  if (!original_scope) return;
  check_rendition_placement(cohort_scope, *original_scope);
}

}  // namespace fenra::federation::rules
