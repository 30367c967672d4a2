// The interface's own body of `resolve_content_class_flag`: whether a subject stands flagged in
// one fully qualified content-class dimension. Each emitter's latest unexpired `scores` row on
// the dimension stands; a standing withdrawal counts only when its emitter holds the
// "infra:classify_content" duty re-derived against this node's own trust root (never what the
// row claims), and the latest such withdrawal clears every marking asserted at or before it.
//
// Written once over FederationDirectory; reads one at a time (the rows, then one conferral walk
// per withdrawal in key order), writes nothing. The first error ends the call unchanged.

#include <string>
#include <vector>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/trust_root/conferral.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/content_class_flag.hpp"

namespace fenra::federation {

namespace {

constexpr std::string_view kClassifyDuty = "infra:classify_content";

}  // namespace

records::ContentClassFlag FederationDirectory::resolve_content_class_flag(
    std::string_view subject_key_id, std::string_view dimension, const base::Instant& now) const {
  // A bare family stem would read the mandatory generated-content marking as a flag; the
  // dimension is refused before any read.
  records::check_content_class_dimension(dimension);
  const std::string self = trust_root::node_key_for(
      *this, "resolve_content_class_flag",
      "resolving each withdrawing emitter's infra:classify_content conferral against this "
      "node's own trust root");

  const std::vector<records::Attestation> rows = list_attestations_for(subject_key_id);
  return records::fold_content_class_flag(rows, dimension, now, [&](std::string_view emitter) {
    return trust_root::resolve_infra_conferral(*this, self, emitter, kClassifyDuty).has_value();
  });
}

}  // namespace fenra::federation
