/*
 * Builds the SQL conditions for listing attestations, in SQLite or PostgreSQL form, from a filter
 * and the caller's scope. Filter fields that are set add conditions to one ScoreConditions object,
 * and their values go through bind, which returns the placeholder to splice into the text. The
 * scope gates are added to both kinds of listing whatever the filter says. Only the filtered
 * listing also leaves out rows hidden by lifecycle attestations.
 */
#include "fenra/store/common/read_query/attestation_listing.hpp"

#include <string>
#include <vector>

#include "fenra/federation/scores/score_reads.hpp"

namespace fenra::store::read_query {

namespace {

// Counts characters in UTF-8 text by skipping continuation bytes, those of the form 10xxxxxx. "é"
// is the two bytes C3 A9 and counts as 1, which matches how SQL substr measures text.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// `column` is one of `ids`: SQLite lists a placeholder per id with `separator` between them,
// PostgreSQL binds the set as one text[].
void add_key_set(ScoreConditions& c, std::string_view column, const std::vector<std::string>& ids,
                 std::string_view separator) {
  // Callers here pass only non-empty sets; an empty explicit attester set is dealt with before
  // this function is reached.
  if (c.style() == PlaceholderStyle::kPostgres) {
    c.add(std::string(column) + " = ANY(" + c.bind(ids) + ")");
    return;
  }
  std::string list;
  for (const std::string& id : ids) {
    if (!list.empty()) list += separator;
    list += c.bind(id);
  }
  c.add(std::string(column) + " IN (" + list + ")");
}

void add_dimension_prefixes(ScoreConditions& c, const std::vector<std::string>& prefixes) {
  // The ranges must select by bytes; PostgreSQL compares text by the database's collation.
  const std::string dimension =
      c.style() == PlaceholderStyle::kPostgres ? "dimension COLLATE \"C\"" : "dimension";
  std::string alternatives;
  for (const std::string& prefix : prefixes) {
    if (!alternatives.empty()) alternatives += " OR ";
    // A prefix becomes a half-open range: "ab" with successor "ac" selects from "ab" up to but not
    // including "ac". Unlike a LIKE pattern, this gives % and _ in a prefix no special meaning.
    if (std::optional<std::string> upper = prefix_successor(prefix)) {
      const std::string low = c.bind(prefix);
      const std::string high = c.bind(std::move(*upper));
      alternatives += "(" + dimension + " >= " + low + " AND " + dimension + " < " + high + ")";
    } else {
      // With no successor there is no upper bound to compare with, so the leading characters are
      // compared instead. The length must be in characters, since a byte count would cut too much
      // from non-ASCII text and never match.
      alternatives += "substr(dimension, 1, " + std::to_string(scalar_count(prefix)) +
                      ") = " + c.bind(prefix);
    }
  }
  // The outer parentheses keep the OR alternatives together when other conditions stand beside
  // them.
  c.add("(" + alternatives + ")");
}

// Rows that an attestation of one of the hiding types references through its envelope's
// references_attestation_id, when it comes from the row's own attester or carries an
// admission-rule withdraw, are left out. The column forms are those of the store's index on
// (attesting_key_id, attestation_type, references_attestation_id).
void add_lifecycle(ScoreConditions& c, records::LifecycleFilter lifecycle) {
  const std::vector<std::string_view> hiding = federation::scores::hiding_types(lifecycle);
  // Without hiding types nothing is left out, and the subquery with its empty IN list is not
  // built.
  if (hiding.empty()) return;
  const bool postgres = c.style() == PlaceholderStyle::kPostgres;
  std::string types;
  for (std::string_view type : hiding) {
    if (!types.empty()) types += ',';
    types += c.bind(std::string(type));
  }
  // Both sides read the same table, so the inner one is aliased c and outer columns carry the full
  // table name; unqualified they would resolve to c. The outer query must therefore leave the
  // table unaliased.
  c.add(std::string("NOT EXISTS (SELECT 1 FROM ") +
        (postgres ? "fenralens.federation_attestations" : "federation_attestations") +
        " c WHERE (c.attesting_key_id = federation_attestations.attesting_key_id OR "
        "c.withdraws_admission_rule IS NOT NULL) AND c.attestation_type IN (" +
        types + ") AND " +
        (postgres ? "c.attestation_envelope::jsonb->>'references_attestation_id' = "
                    "federation_attestations.attestation_id::text"
                  : "json_extract(c.attestation_envelope, '$.references_attestation_id') = "
                    "federation_attestations.attestation_id") +
        ")");
}

void add_gates(ScoreConditions& c, const CallerScope& scope) {
  c.add_predicate(build_scope_predicate(c.style(), "cohort_scope", "attested_key_id",
                                        "cohort_target", "dimension", scope));
  c.add_predicate(render_tier_predicate(c.style(), "tier", "attesting_key_id", scope));
}

}  // namespace

ScoreConditions attestation_listing_conditions(PlaceholderStyle style,
                                               const records::AttestationFilter& filter,
                                               const CallerScope& scope) {
  ScoreConditions c(style);
  const bool postgres = style == PlaceholderStyle::kPostgres;
  // The single id and the id list of the filter are merged into one set. If both are absent, no
  // condition is added and attesters are not restricted.
  const std::vector<std::string> attesters =
      merge_key_ids(filter.attesting_key_id, filter.attesting_key_ids);
  if (!attesters.empty()) add_key_set(c, "attesting_key_id", attesters, ", ");
  const std::vector<std::string> attested =
      merge_key_ids(filter.attested_key_id, filter.attested_key_ids);
  if (!attested.empty()) add_key_set(c, "attested_key_id", attested, ", ");
  if (filter.attestation_type) c.add("attestation_type = " + c.bind(*filter.attestation_type));
  if (filter.pqc_completed) {
    c.add(*filter.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
  }
  if (!filter.dimension_prefixes.empty()) add_dimension_prefixes(c, filter.dimension_prefixes);
  if (filter.dimension_exact) {
    c.add(std::string(postgres ? "dimension COLLATE \"C\"" : "dimension") + " = " +
          c.bind(*filter.dimension_exact));
  }
  if (filter.valid_at) {
    // One bound value serves both comparisons, so the placeholder has to name its value and not
    // just its position. A row is valid from asserted_at up to but not including expires_at; no
    // expiry means it stays valid.
    const std::string at = c.bind(*filter.valid_at);
    c.add("(asserted_at <= " + at + " AND (expires_at IS NULL OR expires_at > " + at + "))");
  }
  if (filter.confidence_floor) {
    // Setting a floor also drops rows without a weight.
    c.add(std::string("(weight IS NOT NULL AND ") + (postgres ? "weight::float8" : "weight") +
          " >= " + c.bind(*filter.confidence_floor) + ")");
  }
  if (filter.subject_key_id) {
    const std::string key = c.bind(*filter.subject_key_id);
    // In the PostgreSQL form the question mark is the jsonb operator that tests for a string in
    // the array, not a placeholder. SQLite has to unfold the array with json_each.
    c.add(postgres ? "(subject_key_ids ? " + key + ")"
                   : "EXISTS (SELECT 1 FROM json_each(subject_key_ids) WHERE value = " + key + ")");
  }
  if (filter.window) {
    const std::string start = c.bind(filter.window->first);
    const std::string end = c.bind(filter.window->second);
    // The end is excluded, so adjacent windows share no row: with windows 10 to 20 and 20 to 30, a
    // row asserted at 20 falls only in the second.
    c.add("(asserted_at >= " + start + " AND asserted_at < " + end + ")");
  }
  if (filter.tier == records::TierFilter::Local) c.add("tier = 'local'");
  if (filter.tier == records::TierFilter::Federation) c.add("tier = 'federation'");
  if (filter.attester_filter) {
    // Only an explicit list restricts rows here; another kind of attester filter adds no
    // condition.
    if (const auto* only =
            std::get_if<records::attester_filter::Explicit>(&*filter.attester_filter)) {
      if (only->value.empty()) {
        // An empty explicit list admits nobody, so a false condition is added. Adding none would
        // list every attester.
        c.add(postgres ? "FALSE" : "0 = 1");
      } else {
        add_key_set(c, "attesting_key_id", only->value, ",");
      }
    }
  }
  if (filter.cohort_scope) c.add("cohort_scope = " + c.bind(*filter.cohort_scope));
  // These conditions keep the listing within what the caller may see, so they must not depend on
  // any filter field.
  add_gates(c, scope);
  add_lifecycle(c, filter.lifecycle);
  return c;
}

// No lifecycle condition is added, so rows that the filtered listing hides can appear here.
ScoreConditions attestations_for_conditions(PlaceholderStyle style,
                                            std::string_view target_key_id,
                                            const CallerScope& scope) {
  ScoreConditions c(style);
  c.add("attested_key_id = " + c.bind(std::string(target_key_id)));
  add_gates(c, scope);
  return c;
}

}  // namespace fenra::store::read_query
