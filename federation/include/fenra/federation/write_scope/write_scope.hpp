#pragma once

// The write-path cohort-scope gate's reusable pieces: the seven scope words, the facts about one
// writer that a decision reads, the pure verdict and the refusal labels. The directory operation
// `check_write_scope` builds the writer's facts from the directory and applies this verdict; the
// batch trace ingest applies the same verdict to facts it gathers itself.
//
// Placing a row in a family or a community is a membership claim about that one group: the
// writer's principal must be an active member of the group the row names. The unit scopes
// (self, species, biosphere, federation) name no group and are always admitted.
//
// Everything here is pure and keeps no state; any thread may call it.

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "fenra/records/federation_error.hpp"

namespace fenra::federation::write_scope {

// The cohort scope of a row, by its wire word.
enum class CohortScope { self, family, community, affiliations, species, biosphere, federation };

// The scope a wire word names: exact, byte-for-byte and case-sensitive ("Family", " family" and
// "" name none).
std::optional<CohortScope> parse_cohort_scope(std::string_view word) noexcept;
// The one wire word of a scope, the word it parses from.
std::string_view cohort_scope_word(CohortScope scope) noexcept;

// The eight refusal kinds of the cohort-scope checks, with the rejected word for an invalid
// scope. The gate produces NoFamilyMembership, NoCommunityMembership, InvalidCohortScope and
// MembershipUnresolved; the other four come from read-side and ingest scope checks.
using ScopeRefusal = records::WriteScopeRefusal;

// The label of a refusal: the `reason` of refusal events and of the counter derived from them.
std::string_view scope_refusal_label(const ScopeRefusal& refusal) noexcept;
// The refusal's display text (the invalid-scope text ends with the rejected word).
std::string scope_refusal_text(const ScopeRefusal& refusal);

// The facts about one writer that a verdict reads, built for one decision. `identities` holds
// the key id and the principal (one element when they are equal).
struct WriterScope {
  std::string key_id;
  std::string principal;
  std::set<std::string, std::less<>> families;
  std::set<std::string, std::less<>> communities;
  std::set<std::string, std::less<>> identities;

  bool operator==(const WriterScope&) const = default;
};

// Duplicates among the ids collapse.
WriterScope writer_scope_with_memberships(std::string key_id, std::string principal,
                                          std::span<const std::string> family_ids,
                                          std::span<const std::string> community_ids);
WriterScope writer_scope_without_memberships(std::string key_id, std::string principal);

// Admitted (none) or the refusal. The group id must be an exact element of the writer's
// families (family scope) or communities (community and affiliations); an invalid word is
// refused with a copy of the word exactly as received.
std::optional<ScopeRefusal> write_scope_verdict(const WriterScope& writer,
                                                std::string_view cohort_scope,
                                                std::optional<std::string_view> group_id);

// The log target and counter name of refusal events.
inline constexpr std::string_view kWriteScopeLogTarget = "fenra_persist::federation";
inline constexpr std::string_view kRefusedWriteScopeMetric = "persist_refused_write_scope_total";

}  // namespace fenra::federation::write_scope
