#include "fenra/federation/founders/accord_conferred_role.hpp"

#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/accord/co_scrub_quorum.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_role_rules.hpp"

namespace fenra::federation::founders {

bool is_anchor_conferred_role(const FederationDirectory& directory,
                              const records::KeyRecord& record, std::string_view role,
                              std::span<const std::string> anchors) {
  if (!records::key_claims_role(record, role)) return false;
  return !accord::verify_accord_co_scrub(directory, record, anchors).has_value();
}

std::vector<std::string> require_accord_anchors(std::string_view operation) {
  std::vector<std::string> anchors = accord::accord_holder_bootstrap_anchor();
  if (anchors.empty()) {
    throw records::FederationError(records::federation_error::NoConstitutionalRootYet{
        std::string(operation), records::ConstitutionalLeg::Anchor, "absent",
        "the accord-holder roster is empty before any lookup \u2014 there is no authority set "
        "for this decision to be tallied against"});
  }
  return anchors;
}

}  // namespace fenra::federation::founders
