#include "fenra/codecs/group_values.hpp"

#include "fenra/codecs/detail/tagged_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/lineage_head_cosign.hpp"
#include "fenra/codecs/membership.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/codecs/tagged.hpp"
#include "fenra/codecs/withdrawal.hpp"

namespace fenra::codecs {

namespace json = base::json;

namespace {

// A list that may be absent: null, or the array of its elements by their own tables.
template <typename T>
json::Value optional_list_value(const std::optional<std::vector<T>>& list) {
  return kind_value(nullable(default_kind<std::vector<T>>()), list);
}

}  // namespace

json::Value threshold_signatures_value(const std::vector<records::ThresholdSignature>& shares) {
  return detail::kind_value(default_kind<std::vector<records::ThresholdSignature>>(), shares);
}

json::Value lineage_cosigns_value(
    const std::optional<std::vector<records::LineageHeadCosign>>& cosigns) {
  return optional_list_value(cosigns);
}

json::Value family_membership_widenings_value(
    const std::optional<std::vector<records::FamilyMembershipWidening>>& widenings) {
  return optional_list_value(widenings);
}

json::Value family_membership_revocations_value(
    const std::optional<std::vector<records::FamilyMembershipRevocation>>& revocations) {
  return optional_list_value(revocations);
}

json::Value canonical_role_value(const std::optional<records::RoleWithdrawal>& role) {
  return kind_value(nullable(default_kind<records::RoleWithdrawal>()), role);
}

}  // namespace fenra::codecs
