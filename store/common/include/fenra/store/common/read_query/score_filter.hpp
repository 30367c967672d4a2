#pragma once

// The attestation filter of the score reads, once for every store: the SQL conditions and bound
// values the two relational stores put behind "SELECT DISTINCT ... FROM attestation_subjects s
// JOIN federation_attestations fa", and the row test the memory store applies to its own
// table. Both end with the caller's two visibility gates, the cohort-scope gate over
// (fa.cohort_scope, fa.attested_key_id, fa.cohort_target, fa.dimension) and the local-tier
// gate over (fa.tier, fa.attesting_key_id), so a caller sees the same rows from every store.
//
// Only fixed texts, column names and placeholder numbers enter the SQL; every filter value is
// bound. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/attestation_filter.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/store/common/read_query/caller_scope.hpp"
#include "fenra/store/common/read_query/scope_predicate.hpp"

namespace fenra::store::read_query {

// One bound value: a text, a real, an instant (each store binds it in the form its column
// keeps), or a list of texts (a PostgreSQL text[] parameter; SQLite never gets one).
using FilterValue = std::variant<std::string, double, base::Instant, std::vector<std::string>>;

// Conditions to join with " AND " and their values; the i-th value is placeholder i ("?i" for
// SQLite, "$i" for PostgreSQL). Callers append their own conditions through add().
class ScoreConditions {
 public:
  explicit ScoreConditions(PlaceholderStyle style) : style_(style) {}

  // Appends `value` and answers its placeholder.
  std::string bind(FilterValue value);
  void add(std::string condition) { conditions_.push_back(std::move(condition)); }
  // Appends a gate predicate, numbering its placeholders after the values bound so far.
  void add_predicate(ScopePredicate predicate);

  // "WHERE " and the conditions joined by " AND " (never empty: the gates are always there).
  std::string where() const;
  const std::vector<std::string>& conditions() const { return conditions_; }
  const std::vector<FilterValue>& values() const { return values_; }
  PlaceholderStyle style() const { return style_; }

 private:
  PlaceholderStyle style_;
  std::vector<std::string> conditions_;
  std::vector<FilterValue> values_;
};

// The conditions of every filter field but `lifecycle`, in the filter's order, then the two
// gates. An absent tier reads as Federation; an explicit empty attester list matches nothing.
ScoreConditions score_filter_conditions(PlaceholderStyle style,
                                        const records::AttestationFilter& filter,
                                        const CallerScope& scope);

// The listing's own conditions after the filter's: rows that a later row of one of
// `hiding_types` references (from the row's attester, or an admission-rule withdraw) are left
// out; after `cursor`, only rows before it in (asserted_at, attestation_id) descending order.
void add_score_listing_conditions(ScoreConditions& conditions,
                                  const std::vector<std::string_view>& hiding_types,
                                  const std::optional<records::AttestationCursor>& cursor);

// The single id first, then each id of the list not yet taken, compared byte for byte, in
// first-seen order.
std::vector<std::string> merge_key_ids(const std::optional<std::string>& single,
                                       const std::vector<std::string>& list);

// The upper bound of the texts beginning with `prefix` in byte order: trailing 0xFF bytes
// dropped, the last byte raised by one; none for an empty prefix, one of 0xFF bytes only, or a
// result that is not UTF-8.
std::optional<std::string> prefix_successor(std::string_view prefix);

// The memory store's form of the same test: whether `row` passes the filter (all fields but
// `lifecycle`) and both gates for `scope`. `proposal_subjects` are the subject keys the store's
// projection holds for the row, the same set the SQL stores' attestation_subjects join reads.
bool score_row_matches(const records::Attestation& row, const records::AttestationFilter& filter,
                       const CallerScope& scope, const std::vector<std::string>& subject_keys);

// The same test as the attestation listings apply it (read_query/attestation_listing.hpp): an
// absent tier sets no tier condition, and subject_key_id is looked up in the row's own
// subject_key_ids. `lifecycle` is left to the caller here too.
bool listing_row_matches(const records::Attestation& row, const records::AttestationFilter& filter,
                         const CallerScope& scope, const std::vector<std::string>& subject_keys);

}  // namespace fenra::store::read_query
