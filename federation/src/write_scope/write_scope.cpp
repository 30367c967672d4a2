// The pure pieces of the cohort-scope gate: scope words, writer facts, verdict and labels.

#include "fenra/federation/write_scope/write_scope.hpp"

#include <array>
#include <utility>

namespace fenra::federation::write_scope {

namespace {

using Kind = ScopeRefusal::Kind;

// Serves both directions, word to scope and scope to word. The array size must equal the number of
// rows: a missing row would leave an empty word that parse_cohort_scope("") would match.
constexpr std::array<std::pair<std::string_view, CohortScope>, 7> kScopeWords = {{
    {"self", CohortScope::self},
    {"family", CohortScope::family},
    {"community", CohortScope::community},
    {"affiliations", CohortScope::affiliations},
    {"species", CohortScope::species},
    {"biosphere", CohortScope::biosphere},
    {"federation", CohortScope::federation},
}};

// In the order of ScopeRefusal::Kind.
constexpr std::array<std::string_view, 8> kLabels = {
    "scope_wrong_identity",
    "scope_no_family_membership",
    "scope_no_community_membership",
    "scope_boundary_auth_failed",
    "scope_unauthenticated_suppressed_cohort",
    "scope_invalid_cohort_scope",
    "scope_membership_unresolved",
    "scope_minor_owner_binding_at_federation",
};

// Must equal the start of the error's text; otherwise scope_refusal_text leaves the prefix in
// place.
constexpr std::string_view kRefusedPrefix = "write-path cohort_scope refused: ";

// An absent group id is refused just like a group the writer is not in.
std::optional<ScopeRefusal> member_of(const std::set<std::string, std::less<>>& groups,
                                      std::optional<std::string_view> group_id, Kind refusal) {
  if (group_id && groups.contains(*group_id)) return std::nullopt;
  return ScopeRefusal{refusal, {}};
}

}  // namespace

// Words match exactly, with no trimming or case folding.
std::optional<CohortScope> parse_cohort_scope(std::string_view word) noexcept {
  for (const auto& [text, scope] : kScopeWords) {
    if (text == word) return scope;
  }
  return std::nullopt;
}

std::string_view cohort_scope_word(CohortScope scope) noexcept {
  for (const auto& [text, word_scope] : kScopeWords) {
    if (word_scope == scope) return text;
  }
  // Reached only for a value that has no row in the table.
  return {};
}

std::string_view scope_refusal_label(const ScopeRefusal& refusal) noexcept {
  // The kind is the index, so a new Kind needs its label at the same position.
  return kLabels[static_cast<std::size_t>(refusal.kind)];
}

std::string scope_refusal_text(const ScopeRefusal& refusal) {
  // The texts live once, with the error that carries them.
  const records::FederationError error(records::federation_error::WriteScopeRefused{refusal});
  std::string text = error.what();
  if (text.starts_with(kRefusedPrefix)) text.erase(0, kRefusedPrefix.size());
  return text;
}

WriterScope writer_scope_with_memberships(std::string key_id, std::string principal,
                                          std::span<const std::string> family_ids,
                                          std::span<const std::string> community_ids) {
  WriterScope writer;
  // Copies both strings before the moves below empty them; the order matters.
  writer.identities = {key_id, principal};
  writer.key_id = std::move(key_id);
  writer.principal = std::move(principal);
  writer.families.insert(family_ids.begin(), family_ids.end());
  writer.communities.insert(community_ids.begin(), community_ids.end());
  return writer;
}

WriterScope writer_scope_without_memberships(std::string key_id, std::string principal) {
  return writer_scope_with_memberships(std::move(key_id), std::move(principal), {}, {});
}

// Judges from the given facts alone and reads no directory. With scope "community" and group "g",
// a writer whose communities hold "g" passes, and any other gets NoCommunityMembership.
std::optional<ScopeRefusal> write_scope_verdict(const WriterScope& writer,
                                                std::string_view cohort_scope,
                                                std::optional<std::string_view> group_id) {
  const std::optional<CohortScope> scope = parse_cohort_scope(cohort_scope);
  // The refused word is carried along so the error can show it.
  if (!scope) return ScopeRefusal{Kind::InvalidCohortScope, std::string(cohort_scope)};
  switch (*scope) {
    case CohortScope::family:
      return member_of(writer.families, group_id, Kind::NoFamilyMembership);
    case CohortScope::community:
    // Affiliations have no list of their own and are judged by community membership.
    case CohortScope::affiliations:
      return member_of(writer.communities, group_id, Kind::NoCommunityMembership);
    // These scopes need no membership, so `group_id` is not consulted.
    case CohortScope::self:
    case CohortScope::species:
    case CohortScope::biosphere:
    case CohortScope::federation:
      break;
  }
  return std::nullopt;
}

}  // namespace fenra::federation::write_scope
