// The interface's one body of check_write_scope: the cohort-scope gate every write path asks
// before it stores a row. It reads the principal, the group and the group's active roster
// through the implementor whose write it guards, in that order, as separate reads: nothing ties
// them to one snapshot or to the write that follows. It keeps nothing between calls.

#include <string>
#include <vector>

#include "admission/principal.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/write_scope/write_scope.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation {

namespace {

using records::FederationError;
using write_scope::CohortScope;
using write_scope::ScopeRefusal;

constexpr std::string_view kRefusedMessage =
    "fenra-persist: write-path cohort_scope refused (AV-45)";
constexpr std::string_view kUnresolvedMessage =
    "fenra-persist: write-path cohort_scope refused (AV-45): the claimed cohort's roster is not "
    "held here yet — retryable";

// The one event per refused call; a log pipeline counts these by `metric` and `reason`.
[[noreturn]] void refuse(std::string_view message, std::string_view write_path,
                         std::string_view cohort_scope, std::optional<std::string_view> cohort_id,
                         const ScopeRefusal& refusal) {
  const std::string target = cohort_id ? "\"" + std::string(*cohort_id) + "\"" : "none";
  base::log::warn(write_scope::kWriteScopeLogTarget, message,
                  {{"metric", write_scope::kRefusedWriteScopeMetric},
                   {"write_path", write_path},
                   {"scope", cohort_scope},
                   {"reason", write_scope::scope_refusal_label(refusal)},
                   {"target", target}});
  throw FederationError(records::federation_error::WriteScopeRefused{refusal});
}

// Whether `principal` is on the roster; the signing key itself is never compared.
template <typename Member>
bool listed(const std::vector<Member>& roster, std::string_view principal) {
  for (const Member& member : roster) {
    if (member.key_id == principal) return true;
  }
  return false;
}

}  // namespace

void FederationDirectory::check_write_scope(std::string_view key_id, std::string_view write_path,
                                            std::string_view cohort_scope,
                                            std::optional<std::string_view> cohort_id) const {
  const std::optional<CohortScope> scope = write_scope::parse_cohort_scope(cohort_scope);
  const bool family = scope == CohortScope::family;
  const bool group = family || scope == CohortScope::community ||
                     scope == CohortScope::affiliations;

  write_scope::WriterScope writer;
  if (!group) {
    // Unit scopes and invalid words are decided without a single directory read.
    writer = write_scope::writer_scope_without_memberships(std::string(key_id),
                                                           std::string(key_id));
  } else {
    std::string principal = admission::resolve_principal(*this, key_id);
    std::vector<std::string> families;
    std::vector<std::string> communities;
    if (cohort_id) {
      bool member = false;
      if (family) {
        const std::optional<records::Family> held = lookup_family(*cohort_id);
        if (!held) {
          refuse(kUnresolvedMessage, write_path, cohort_scope, cohort_id,
                 ScopeRefusal{ScopeRefusal::Kind::MembershipUnresolved, {}});
        }
        if (held->dissolved_at) {
          throw FederationError(
              records::federation_error::GroupDissolved{held->family_key_id, *held->dissolved_at});
        }
        member = listed(active_family_members(*cohort_id), principal);
        if (member) families.emplace_back(*cohort_id);
      } else {
        if (!lookup_community(*cohort_id)) {
          refuse(kUnresolvedMessage, write_path, cohort_scope, cohort_id,
                 ScopeRefusal{ScopeRefusal::Kind::MembershipUnresolved, {}});
        }
        member = listed(active_community_members(*cohort_id), principal);
        if (member) communities.emplace_back(*cohort_id);
      }
    }
    writer = write_scope::writer_scope_with_memberships(std::string(key_id), std::move(principal),
                                                        families, communities);
  }

  if (const std::optional<ScopeRefusal> refusal =
          write_scope::write_scope_verdict(writer, cohort_scope, cohort_id)) {
    refuse(kRefusedMessage, write_path, cohort_scope, cohort_id, *refusal);
  }
}

}  // namespace fenra::federation
