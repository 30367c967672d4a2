// The interface's own body of `resolve_content_class_flag`: whether a subject stands flagged in
// one fully qualified content-class dimension. Each emitter's latest unexpired `scores` row on
// the dimension stands; a standing withdrawal counts only when its emitter holds the
// "infra:classify_content" duty re-derived against this node's own trust root (never what the
// row claims), and the latest such withdrawal clears every marking asserted at or before it.
//
// Written once over FederationDirectory; reads one at a time (the rows, then one conferral walk
// per withdrawal in key order), writes nothing. The first error ends the call unchanged.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/consent/content_class_fold.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/trust_root/conferral.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/content_class_flag.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation {

namespace {

constexpr std::string_view kClassPrefix = "content_class:";
constexpr std::string_view kClassifyDuty = "infra:classify_content";

bool on_dimension(const records::Attestation& row, std::string_view dimension,
                  const base::Instant& now) {
  if (row.attestation_type != "scores") return false;
  if (!row.attestation_envelope.is_object()) return false;
  const base::json::Value* d = row.attestation_envelope.find("dimension");
  if (d == nullptr || !d->is_string() || d->as_string() != dimension) return false;
  return !row.expires_at || *row.expires_at > now;
}

bool is_withdrawal(const records::Attestation& row) {
  const base::json::Value* w = row.attestation_envelope.find("withdrawn");
  return w != nullptr && w->is_bool() && w->as_bool();
}

}  // namespace

namespace consent {

records::ContentClassFlag fold_content_class_flag(
    std::span<const records::Attestation> rows, std::string_view dimension,
    const base::Instant& now, const std::function<bool(std::string_view emitter)>& conferred) {
  // Each emitter's standing row: its latest; of equal instants the first met.
  std::map<std::string, const records::Attestation*, std::less<>> standing;
  for (const records::Attestation& row : rows) {
    if (!on_dimension(row, dimension, now)) continue;
    auto [at, inserted] = standing.try_emplace(row.attesting_key_id, &row);
    if (!inserted && row.asserted_at > at->second->asserted_at) at->second = &row;
  }

  records::ContentClassFlag flag;
  std::optional<base::Instant> withdrawn_at;
  std::vector<std::pair<const std::string*, base::Instant>> markings;
  for (const auto& [emitter, row] : standing) {
    if (!is_withdrawal(*row)) {
      markings.emplace_back(&emitter, row->asserted_at);
      continue;
    }
    if (!conferred(emitter)) {
      flag.refused_withdrawers.push_back(emitter);
      continue;
    }
    // Equal instants: the emitter first in key order stays.
    if (!withdrawn_at || row->asserted_at > *withdrawn_at) {
      withdrawn_at = row->asserted_at;
      flag.withdrawn_by = emitter;
    }
  }
  for (const auto& [emitter, asserted_at] : markings) {
    if (!withdrawn_at || asserted_at > *withdrawn_at) flag.emitters.push_back(*emitter);
  }
  flag.flagged = !flag.emitters.empty();
  return flag;
}

}  // namespace consent

records::ContentClassFlag FederationDirectory::resolve_content_class_flag(
    std::string_view subject_key_id, std::string_view dimension, const base::Instant& now) const {
  // A bare family stem would read the mandatory generated-content marking as a flag.
  if (dimension.size() <= kClassPrefix.size() || !dimension.starts_with(kClassPrefix)) {
    throw records::FederationError::invalid_argument(
        "resolve_content_class_flag folds ONE fully-qualified content_class:* dimension (e.g. "
        "\"content_class:infohazard:v1\"); got " +
        std::string(dimension) +
        ". Folding the family stem would read VR 3.4.14 R1's mandatory "
        "`content_class:generated` marking as a flag.");
  }
  const std::string self = trust_root::node_key_for(
      *this, "resolve_content_class_flag",
      "resolving each withdrawing emitter's infra:classify_content conferral against this "
      "node's own trust root");

  const std::vector<records::Attestation> rows = list_attestations_for(subject_key_id);
  return consent::fold_content_class_flag(rows, dimension, now, [&](std::string_view emitter) {
    return trust_root::capability_roots_to_trusted_root(*this, self, emitter, kClassifyDuty)
        .has_value();
  });
}

}  // namespace fenra::federation
