/*
 * Derives from marker attestations whether a key is quarantined at a given instant, and drops rows
 * whose authors are withheld. The row filter asks for the state of each distinct author, which
 * reads that key's attestations from the directory and hands the markers to fold_quarantine. The
 * fold itself reads nothing but its arguments, and no state is stored here: each answer is worked
 * out anew for the `at` passed in.
 */
#include "fenra/federation/quarantine/quarantine_fold.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/marker_order.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::quarantine {

namespace {

// The pointer reaches into the envelope and is valid only while that envelope lives unchanged. A
// member of another type gives null just as a missing one does. The code here establishes that the
// envelope is an object before calling.
const std::string* string_member(const base::json::Value& envelope, std::string_view name) {
  const base::json::Value* value = envelope.find(name);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

// An empty string counts as absent, so a reader of the fold never has to tell a blank value from a
// missing one.
std::optional<std::string> non_empty_member(const base::json::Value& envelope,
                                            std::string_view name) {
  const std::string* value = string_member(envelope, name);
  if (value == nullptr || value->empty()) return std::nullopt;
  return *value;
}

// The marker dimension of an envelope, or none when it is no marker.
std::optional<bool> withheld_kind(const records::Attestation& row) {
  // The result has three outcomes: true for withheld, false for released, and empty for no marker.
  // Testing the optional asks whether the row is a marker at all; only dereferencing it tells
  // which kind.
  if (!row.attestation_envelope.is_object()) return std::nullopt;
  const std::string* dimension = string_member(row.attestation_envelope, "dimension");
  if (dimension == nullptr) return std::nullopt;
  if (*dimension == kWithheldDimension) return true;
  if (*dimension == kReleasedDimension) return false;
  return std::nullopt;
}

}  // namespace

std::string_view quarantine_state_token(QuarantineState state) {
  switch (state) {
    case QuarantineState::NotQuarantined:
      return "not_quarantined";
    case QuarantineState::Withheld:
      return "withheld";
    case QuarantineState::Released:
      return "released";
  }
  // Reached only by a value that none of the cases names.
  return "not_quarantined";
}

base::json::Value quarantine_fold_json(const QuarantineFold& fold) {
  base::json::Object out;
  out.push_back("key_id", fold.key_id);
  out.push_back("state", std::string(quarantine_state_token(fold.state)));
  // Unset members are left out instead of being written as null, so a fold with none of them set
  // yields just key_id and state.
  if (fold.marker_id) out.push_back("marker_id", *fold.marker_id);
  if (fold.decided_by) out.push_back("decided_by", *fold.decided_by);
  if (fold.delegation_id) out.push_back("delegation_id", *fold.delegation_id);
  if (fold.effective_at) out.push_back("effective_at", base::format_rfc3339(*fold.effective_at));
  if (fold.grounds) out.push_back("grounds", *fold.grounds);
  if (!fold.marker_ids.empty()) {
    base::json::Array ids;
    for (const auto& id : fold.marker_ids) ids.emplace_back(id);
    out.push_back("marker_ids", std::move(ids));
  }
  return out;
}

QuarantineFold fold_quarantine(std::string_view key_id,
                               const std::vector<records::Attestation>& markers, base::Instant at) {
  QuarantineFold fold;
  fold.key_id = std::string(key_id);
  // These point into `markers`, so sorting rearranges pointers and copies no rows; `markers` must
  // stay unchanged while they are in use.
  std::vector<const records::Attestation*> counting;
  for (const records::Attestation& row : markers) {
    // A release passes this test too, because an optional holding false still has a value.
    if (!withheld_kind(row)) continue;
    // The envelope itself must name the key. A marker that was listed for this key but names
    // another one, or none, has no say.
    const std::string* named = string_member(row.attestation_envelope, "quarantines_key_id");
    if (named == nullptr || *named != key_id) continue;
    if (row.asserted_at > at) continue;  // not in effect yet at `at`
    counting.push_back(&row);
  }
  // With no counting marker the fold keeps its default state and carries only the key id.
  if (counting.empty()) return fold;

  // Time first; at one instant a release sorts before a withheld marker, so the withheld one
  // governs; then the attestation id, so the larger id governs; the last of equals governs.
  sort_by_marker_order(counting, kWithheldDimension);
  // The last entry decides alone; earlier markers are not combined with it. A withheld marker at
  // 10:00 and a release at 10:05 give withheld when `at` is 10:03 and released from 10:05 on.
  const records::Attestation& row = *counting.back();
  fold.state = *withheld_kind(row) ? QuarantineState::Withheld : QuarantineState::Released;
  fold.marker_id = row.attestation_id;
  fold.decided_by = row.attesting_key_id;
  fold.effective_at = row.asserted_at;
  fold.delegation_id = non_empty_member(row.attestation_envelope, "delegation_id");
  fold.grounds = non_empty_member(row.attestation_envelope, "grounds");
  for (const records::Attestation* c : counting) fold.marker_ids.push_back(c->attestation_id);
  // Ordered by id, so the list does not show the order in which the markers took effect; marker_id
  // names the governing one.
  std::sort(fold.marker_ids.begin(), fold.marker_ids.end());
  return fold;
}

QuarantineFold resolve_quarantine(const FederationDirectory& directory, std::string_view key_id,
                                  base::Instant at) {
  std::vector<records::Attestation> markers;
  try {
    markers = directory.list_attestations_for(key_id);
  } catch (const records::FederationError& error) {
    // A directory that cannot serve this listing is treated as having no markers, so the key folds
    // to the default state. Every other FederationError is rethrown, since an empty list would
    // then hide a failed read.
    if (error.kind_token() != "federation_ops_proxy_unsupported") throw;
  }
  std::erase_if(markers, [](const records::Attestation& row) { return !withheld_kind(row); });
  return fold_quarantine(key_id, markers, at);
}

std::vector<records::Attestation> without_withheld_authors(const FederationDirectory& directory,
                                                           std::vector<records::Attestation> rows,
                                                           base::Instant at) {
  // Remembers the answer per author for this one call, so 100 rows by 3 authors cost 3 directory
  // reads, not 100. It must not outlive the call, because the answer depends on `at` and on the
  // markers then held.
  std::map<std::string, bool, std::less<>> withheld;
  std::erase_if(rows, [&](const records::Attestation& row) {
    // A marker is served whoever wrote it: it is how a reader learns why rows are missing.
    if (withheld_kind(row)) return false;
    auto found = withheld.find(row.attesting_key_id);
    if (found == withheld.end()) {
      found = withheld
                  .emplace(row.attesting_key_id,
                           resolve_quarantine(directory, row.attesting_key_id, at).withholds())
                  .first;
    }
    return found->second;
  });
  return rows;
}

}  // namespace fenra::federation::quarantine
