// The replication-audience test of one device (see replication_grants.hpp).

#include "fenra/federation/audience/replication_grants.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_set>
#include <variant>
#include <vector>

#include "admission/steward_binding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/consent_policy.hpp"

namespace fenra::federation::audience {

namespace {

constexpr std::string_view kReplicationDimension = "consent:replication:v1";

// Null covers a non-object, a missing member and a member of another type alike, so callers handle
// a malformed envelope as one without the value.
const base::json::Value* string_member(const base::json::Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const base::json::Value* member = object.find(name);
  return member != nullptr && member->is_string() ? member : nullptr;
}

bool is_retraction(std::string_view type) {
  return type == "recants" || type == "withdraws" || type == "supersedes";
}

}  // namespace

// The top-level member wins over the one in payload. A top-level for_key_id that isn't text is
// ignored, and payload is still tried.
std::optional<std::string> grant_for_key_id(const base::json::Value& envelope) {
  if (!envelope.is_object()) return std::nullopt;
  if (const base::json::Value* own = string_member(envelope, "for_key_id")) {
    return own->as_string();
  }
  const base::json::Value* payload = envelope.find("payload");
  if (payload == nullptr) return std::nullopt;
  if (const base::json::Value* nested = string_member(*payload, "for_key_id")) {
    return nested->as_string();
  }
  return std::nullopt;
}

// A class outside both lists has no role, which occurrence_may_receive turns into a refusal.
std::optional<DeviceRole> device_role(std::string_view device_class) {
  if (device_class == "phone" || device_class == "laptop") return DeviceRole::Personal;
  if (device_class == "agent" || device_class == "server" || device_class == "service" ||
      device_class == "embedded") {
    return DeviceRole::Infrastructure;
  }
  return std::nullopt;
}

// nullopt means no live grant applies and the role defaults decide; an empty list means grants
// apply but leave no cohort allowed. Callers must keep the two apart. Retracted ids are collected
// in a first pass, so a retraction works wherever it stands in the listing.
std::optional<CohortAllowList> live_replication_grants(const FederationDirectory& directory,
                                                       std::string_view owner_key_id,
                                                       std::string_view node_key_id) {
  const std::vector<records::Attestation> rows = directory.list_attestations_by(owner_key_id);

  // A retraction counts by what it references; its own standing is not consulted.
  std::unordered_set<std::string> retracted;
  for (const records::Attestation& row : rows) {
    if (!is_retraction(row.attestation_type)) continue;
    if (const base::json::Value* target =
            string_member(row.attestation_envelope, "references_attestation_id")) {
      retracted.insert(target->as_string());
    }
  }

  // Read once, so that all rows are judged against the same moment.
  const base::Instant now = base::Instant::now();
  std::optional<CohortAllowList> allowed;
  for (const records::Attestation& row : rows) {
    if (row.attesting_key_id != owner_key_id) continue;
    const base::json::Value* dimension = string_member(row.attestation_envelope, "dimension");
    if (dimension == nullptr || dimension->as_string() != kReplicationDimension) continue;
    const std::optional<std::string> for_key = grant_for_key_id(row.attestation_envelope);
    if (!for_key || *for_key != node_key_id) continue;
    if (retracted.contains(row.attestation_id)) continue;
    // The end is exclusive: a row whose expires_at equals now has already lapsed. valid_until
    // below follows the same rule.
    if (row.expires_at && !(*row.expires_at > now)) continue;
    auto parsed = records::parse_consent_transfer_policy(row.attestation_envelope);
    const auto* policy = std::get_if<records::ConsentTransferPolicy>(&parsed);
    if (policy == nullptr) continue;  // outside the grammar: no grant
    if (policy->valid_until && !(*policy->valid_until > now)) continue;
    // A policy without a cohort list is skipped rather than read as an empty list, which would
    // turn down all scoped audiences.
    if (!policy->cohorts) continue;

    CohortAllowList pairs;
    for (const records::CohortEntry& entry : *policy->cohorts) {
      pairs.emplace(entry.scope, entry.target);
    }
    // The first grant seeds the list. Intersecting it with an empty starting list would leave
    // nothing.
    if (!allowed) {
      allowed = std::move(pairs);
      continue;
    }
    // Grants narrow each other; they never widen.
    CohortAllowList both;
    // set_intersection needs both ranges sorted in the same order, so CohortAllowList must stay an
    // ordered set. Grants of {(community, A), (family, F)} and {(community, A)} leave just
    // (community, A).
    std::set_intersection(allowed->begin(), allowed->end(), pairs.begin(), pairs.end(),
                          std::inserter(both, both.end()));
    allowed = std::move(both);
  }
  return allowed;
}

// An audience without a scope goes to personal devices, whatever the grants say. With a scope but
// no live grant, the one refusal is family content on an infrastructure device.
bool audience_admits_device(DeviceRole role, const std::optional<CohortAllowList>& allow_list,
                            const ReplicationAudience& audience) {
  if (!audience.scope) return role == DeviceRole::Personal;
  if (!allow_list) return !(role == DeviceRole::Infrastructure && *audience.scope == "family");
  // Once a grant applies, the scope and target must match exactly, for personal devices too: a
  // grant for community A doesn't cover community B.
  return allow_list->contains({*audience.scope, audience.target});
}

bool occurrence_may_receive(const ReplicationAudience& audience, std::string_view owner_key_id,
                            const FederationDirectory& directory,
                            const records::IdentityOccurrence& occurrence) {
  // The owner's own key needs neither a device role nor a grant.
  if (occurrence.occurrence_key_id == owner_key_id) return true;
  const std::optional<DeviceRole> role = device_role(occurrence.device_class);
  if (!role) return false;
  const std::optional<CohortAllowList> allow_list =
      live_replication_grants(directory, owner_key_id, occurrence.occurrence_key_id);
  return audience_admits_device(*role, allow_list, audience);
}

// The group is tried under both scope names, so a grant for (community, G) or for (affiliations,
// G) is enough. With no live grant the first test already passes for a device whose class has a
// role.
bool occurrence_may_receive_group(const FederationDirectory& directory,
                                  std::string_view owner_key_id,
                                  const records::IdentityOccurrence& occurrence,
                                  std::string_view group_key_id) {
  const std::string target(group_key_id);
  if (occurrence_may_receive(ReplicationAudience{"community", target}, owner_key_id, directory,
                             occurrence)) {
    return true;
  }
  return occurrence_may_receive(ReplicationAudience{"affiliations", target}, owner_key_id,
                                directory, occurrence);
}

// The owner must be a principal of the node and also have an active occurrence row for it. The
// newest such row supplies the device class, so an older row with another class has no say.
bool node_may_receive(const FederationDirectory& directory, std::string_view owner_key_id,
                      std::string_view node_key_id, const ReplicationAudience& audience) {
  // A key isn't treated as its own device, so the owner-key shortcut in occurrence_may_receive
  // isn't reached from here.
  if (owner_key_id == node_key_id) return false;
  const std::vector<std::string> owners = directory.principals_of(node_key_id);
  if (std::find(owners.begin(), owners.end(), owner_key_id) == owners.end()) return false;
  const std::vector<records::IdentityOccurrence> active =
      admission::list_identity_occurrences_active(directory, owner_key_id);
  // Points into active, so that vector must stay unchanged until the final call has used it.
  const records::IdentityOccurrence* latest = nullptr;
  for (const records::IdentityOccurrence& row : active) {
    if (row.occurrence_key_id != node_key_id) continue;
    // `<=` lets a later-listed row win a tie.
    if (latest == nullptr || latest->asserted_at <= row.asserted_at) latest = &row;
  }
  if (latest == nullptr) return false;
  return occurrence_may_receive(audience, owner_key_id, directory, *latest);
}

}  // namespace fenra::federation::audience
