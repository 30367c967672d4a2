/*
 * Checks the founders of one community version and throws at the first who doesn't qualify. A
 * founder passes as a current accord seat, or as a human key that holds the steward role conferred
 * by the accord anchors; a node-bearing key is refused outright. The key record is read first,
 * since both the kind and the refusal texts are drawn from it. The anchors are the caller's if
 * given, otherwise those of require_accord_anchors.
 */
#include "fenra/federation/founders/trust_root_founders.hpp"

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/accord/conferred_roles.hpp"
#include "fenra/federation/founders/accord_conferred_role.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/founders/founder_kind.hpp"
#include "fenra/federation/founders/trust_root_refusal.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::founders {

namespace {

// The instant decides the founder's kind alone; the role lookup further down is asked without one.
void check_trust_root_founder(const FederationDirectory& directory,
                              std::string_view community_key_id, const std::string& founder,
                              const base::Instant& at,
                              std::optional<std::span<const std::string>> anchors) {
  const std::optional<records::KeyRecord> record = directory.lookup_public_key(founder);
  if (!record) {
    throw trust_root_grade_refusal(community_key_id, "founder_not_conferred",
                                   "founder " + founder + " has no key record on this node");
  }
  switch (classify_founder_key(directory, *record, at).kind) {
    // A seat needs no conferred role, so it returns before the anchors are resolved.
    case FounderKind::AccordSeat:
      return;
    case FounderKind::NodeBearing:
      throw trust_root_grade_refusal(
          community_key_id, "node_bearing_founder",
          "founder " + founder + " is not a human key (identity_type " + record->identity_type +
              ", and not a current seat of the accord family): a node-bearing key MUST NOT be a "
              "founder of an infrastructure community (FENRAPersist#925)");
    case FounderKind::HumanKey:
      break;
  }
  // Reached by human keys alone, so a version founded entirely by accord seats never asks for the
  // default anchors. A span that is given but empty is used as it is and does not fall back to the
  // default.
  const std::vector<std::string> seats =
      anchors ? std::vector<std::string>(anchors->begin(), anchors->end())
              : require_accord_anchors("check_trust_root_founders");
  if (accord::has_accord_conferred_role(directory, founder, kStewardRole, seats)) return;
  throw records::FederationError(records::federation_error::RoleNotAccordConferred{
      std::string(kStewardRole), founder, record->scrub_key_id,
      "a founder of trust-root community " + std::string(community_key_id) +
          " must be an accord-conferred steward key (VR 3.2 T2)"});
}

}  // namespace

// Founders are checked in list order, and the exception for the first failure hides later ones. A
// version without founders returns normally.
void check_trust_root_founders(const FederationDirectory& directory,
                               const records::SignedCommunity& version, const base::Instant& at,
                               std::optional<std::span<const std::string>> anchors) {
  const std::string& id = version.community.community_key_id;
  for (const std::string& founder : founder_key_ids(version)) {
    check_trust_root_founder(directory, id, founder, at, anchors);
  }
}

}  // namespace fenra::federation::founders
