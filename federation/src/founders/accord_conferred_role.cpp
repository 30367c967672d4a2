/*
 * Answers whether a key's role or a community member's place rests on the accord holders' co-scrub
 * of the key record. The co-scrub check returns an optional that is empty on success and holds a
 * value on refusal, so both predicates negate it. One lets errors from that check escape, while
 * the other turns them into a plain no.
 */
#include "fenra/federation/founders/accord_conferred_role.hpp"

#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/accord/co_scrub_quorum.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/roster/node_bearing.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_role_rules.hpp"

namespace fenra::federation::founders {

bool is_anchor_conferred_role(const FederationDirectory& directory,
                              const records::KeyRecord& record, std::string_view role,
                              std::span<const std::string> anchors) {
  // The record must claim the role itself before the co-scrub is examined; the anchors cannot
  // confer a role that the record does not name.
  if (!records::key_claims_role(record, role)) return false;
  return !accord::verify_accord_co_scrub(directory, record, anchors).has_value();
}

bool is_accord_admitted_infrastructure_member(const FederationDirectory& directory,
                                              const records::Community& community,
                                              std::string_view member_key_id,
                                              const base::Instant& at) {
  // A missing or non-string subkind also differs from the literal and gives false. The tests run
  // from the community's own data to directory lookups and leave the co-scrub for last.
  if (policy_blob_str(community, "cohort_subkind") != "infrastructure") return false;
  if (!roster::is_node_bearing_at(directory, member_key_id, at)) return false;
  const std::optional<records::KeyRecord> record = directory.lookup_public_key(member_key_id);
  if (!record) return false;
  const std::vector<std::string> anchors = accord::accord_holder_bootstrap_anchor();
  // The try block covers the co-scrub alone. Errors from the node-bearing test or the key lookup
  // above still reach the caller.
  try {
    return !accord::verify_accord_co_scrub(directory, *record, anchors).has_value();
  } catch (const records::FederationError&) {
    return false;  // a co-scrub that cannot be shown only asks the member for its own acceptance
  }
}

std::vector<std::string> require_accord_anchors(std::string_view operation) {
  std::vector<std::string> anchors = accord::accord_holder_bootstrap_anchor();
  // An empty roster is raised as its own error here, so the caller's operation is named in it and
  // no tally is started against an empty authority set.
  if (anchors.empty()) {
    throw records::FederationError(records::federation_error::NoConstitutionalRootYet{
        std::string(operation), records::ConstitutionalLeg::Anchor, "absent",
        "the accord-holder roster is empty before any lookup \u2014 there is no authority set "
        "for this decision to be tallied against"});
  }
  return anchors;
}

}  // namespace fenra::federation::founders
