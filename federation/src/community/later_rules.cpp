#include "fenra/federation/community/later_rules.hpp"

#include <string>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/standing/community_liveness.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::community {

namespace {

[[noreturn]] void not_yet(std::string_view rule, std::string_view what,
                          std::string_view group_key_id) {
  throw records::FederationError::backend(std::string(rule) + ": " + std::string(what) + " (" +
                                          std::string(group_key_id) +
                                          ") is not available on this node yet");
}

}  // namespace

records::CommunityStanding trust_root_standing(const FederationDirectory& directory,
                                               std::string_view community_key_id,
                                               const base::Instant& at) {
  return standing::check_community_liveness(directory, community_key_id, at);
}

void check_infrastructure_founders(const FederationDirectory& /*directory*/,
                                   const records::SignedCommunity& version) {
  const auto& policy = version.community.policy_blob;
  const base::json::Value* subkind =
      policy && policy->is_object() ? policy->find("cohort_subkind") : nullptr;
  if (subkind == nullptr || !subkind->is_string() || subkind->as_string() != "infrastructure") {
    return;
  }
  not_yet("check_infrastructure_founders", "the admission rules of an infrastructure community",
          version.community.community_key_id);
}

}  // namespace fenra::federation::community
