// Replication grants and the device audience rule (see replication_grants.hpp).

#include "fenra/federation/audience/replication_grants.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_set>
#include <variant>

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/consent_policy.hpp"

namespace fenra::federation::audience {

namespace {

const base::json::Value* string_member(const base::json::Value& object, std::string_view name) {
  const base::json::Value* value = object.find(name);
  return value != nullptr && value->is_string() ? value : nullptr;
}

bool is_retraction(std::string_view type) {
  return type == "recants" || type == "withdraws" || type == "supersedes";
}

}  // namespace

std::optional<DeviceRole> device_role(std::string_view device_class) noexcept {
  if (device_class == "phone" || device_class == "laptop") return DeviceRole::Personal;
  if (device_class == "agent" || device_class == "server" || device_class == "service" ||
      device_class == "embedded") {
    return DeviceRole::Infrastructure;
  }
  return std::nullopt;
}

std::optional<std::string> grant_for_key_id(const base::json::Value& envelope) {
  if (!envelope.is_object()) return std::nullopt;
  if (const base::json::Value* own = string_member(envelope, "for_key_id")) {
    return own->as_string();
  }
  const base::json::Value* payload = envelope.find("payload");
  if (payload == nullptr || !payload->is_object()) return std::nullopt;
  if (const base::json::Value* inner = string_member(*payload, "for_key_id")) {
    return inner->as_string();
  }
  return std::nullopt;
}

std::optional<CohortAllowList> live_replication_grants(const FederationDirectory& directory,
                                                       std::string_view owner_key_id,
                                                       std::string_view node_key_id) {
  const std::vector<records::Attestation> listed = directory.list_attestations_by(owner_key_id);
  std::unordered_set<std::string> retracted;
  for (const records::Attestation& row : listed) {
    if (!is_retraction(row.attestation_type) || !row.attestation_envelope.is_object()) continue;
    if (const base::json::Value* target =
            string_member(row.attestation_envelope, "references_attestation_id")) {
      retracted.insert(target->as_string());
    }
  }
  const base::Instant now = base::Instant::now();
  std::optional<CohortAllowList> allow;
  for (const records::Attestation& row : listed) {
    if (row.attesting_key_id != owner_key_id) continue;
    const base::json::Value& envelope = row.attestation_envelope;
    if (!envelope.is_object()) continue;
    const base::json::Value* dimension = string_member(envelope, "dimension");
    if (dimension == nullptr || dimension->as_string() != "consent:replication:v1") continue;
    if (grant_for_key_id(envelope) != node_key_id) continue;
    if (retracted.count(row.attestation_id) != 0) continue;
    if (row.expires_at && !(*row.expires_at > now)) continue;
    const auto parsed = records::parse_consent_transfer_policy(envelope);
    const auto* policy = std::get_if<records::ConsentTransferPolicy>(&parsed);
    if (policy == nullptr) continue;
    if (policy->valid_until && !(*policy->valid_until > now)) continue;
    if (!policy->cohorts) continue;
    CohortAllowList pairs;
    for (const records::CohortEntry& entry : *policy->cohorts) {
      pairs.emplace(entry.scope, entry.target);
    }
    if (!allow) {
      allow = std::move(pairs);
    } else {
      CohortAllowList both;
      std::set_intersection(allow->begin(), allow->end(), pairs.begin(), pairs.end(),
                            std::inserter(both, both.end()));
      allow = std::move(both);
    }
  }
  return allow;
}

bool audience_admits_device(DeviceRole role, const std::optional<CohortAllowList>& allow_list,
                            const ReplicationAudience& audience) {
  if (!audience.scope) return role == DeviceRole::Personal;
  if (!allow_list) return !(role == DeviceRole::Infrastructure && *audience.scope == "family");
  return allow_list->count({*audience.scope, audience.target}) != 0;
}

bool occurrence_may_receive(const ReplicationAudience& audience, std::string_view owner_key_id,
                            const FederationDirectory& directory,
                            const records::IdentityOccurrence& occurrence) {
  if (occurrence.occurrence_key_id == owner_key_id) return true;
  const std::optional<DeviceRole> role = device_role(occurrence.device_class);
  if (!role) return false;
  const std::optional<CohortAllowList> allow =
      live_replication_grants(directory, owner_key_id, occurrence.occurrence_key_id);
  return audience_admits_device(*role, allow, audience);
}

bool occurrence_may_receive_group(const FederationDirectory& directory,
                                  std::string_view owner_key_id,
                                  const records::IdentityOccurrence& occurrence,
                                  std::string_view group_key_id) {
  if (occurrence_may_receive({"community", std::string(group_key_id)}, owner_key_id, directory,
                             occurrence)) {
    return true;
  }
  return occurrence_may_receive({"affiliations", std::string(group_key_id)}, owner_key_id,
                                directory, occurrence);
}

}  // namespace fenra::federation::audience
