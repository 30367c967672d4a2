/*
 * Filters attestation rows in two forms that have to agree: SQL conditions with bound values, and
 * a test on a row in memory. ScoreConditions collects condition texts and values, and bind ties
 * each number to a position in the value list. score_filter_conditions adds the filter's own
 * conditions first, then the caller's scope and tier predicates. row_passes checks the same rules
 * on a record, with scope_admits as the counterpart of the scope SQL. A change to one form needs
 * the same change in the other.
 */
#include "fenra/base/json/utf8.hpp"
#include "fenra/store/common/read_query/score_filter.hpp"

#include <algorithm>
#include <array>

#include "fenra/base/json/value.hpp"
#include "fenra/store/common/read_query/trace_filter.hpp"

namespace fenra::store::read_query {

namespace {

constexpr std::array<std::string_view, 3> kBroadWords = {"species", "biosphere", "federation"};
constexpr std::array<std::string_view, 4> kTargetAliases = {"community_id", "community_key_id",
                                                            "cohort_key_id", "family_key_id"};
constexpr std::array<std::string_view, 2> kConfigWords = {"config:admission", "config:transport"};

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), because SQL substr counts
// characters, not bytes: "é:" has 3 bytes but counts as 2.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Null covers a non-object envelope, a missing member and a member that is not a string. The
// pointer refers into the envelope, so it lives only as long as the row.
const std::string* string_member(const base::json::Value& envelope, std::string_view name) {
  if (!envelope.is_object()) return nullptr;
  const base::json::Value* member = envelope.find(name);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Same rule as the SQL config_test: the exact word, or the word, a colon and at least one more
// byte. "config:admissions" and "config:admission:" both fail.
bool config_dimension(const std::string& dimension) {
  for (std::string_view word : kConfigWords) {
    if (dimension == word) return true;
    if (dimension.size() > word.size() + 1 && dimension.starts_with(word) &&
        dimension[word.size()] == ':') {
      return true;
    }
  }
  return false;
}

// The row form of build_scope_predicate over (cohort_scope, attested_key_id, cohort_target,
// dimension): the same branches in the same terms.
bool scope_admits(const records::Attestation& row, const CallerScope& scope,
                  const std::vector<std::string>& subject_keys) {
  const std::string& word = row.cohort_scope;
  if (std::find(kBroadWords.begin(), kBroadWords.end(), word) != kBroadWords.end()) return true;
  if (!scope.authenticated) return false;
  const CallerScope::Authenticated& caller = *scope.authenticated;
  const std::string* dimension = string_member(row.attestation_envelope, "dimension");
  const std::string* target = nullptr;
  // The first alias holding a string wins, in the order of the table; one holding another type is
  // passed over.
  for (std::string_view alias : kTargetAliases) {
    if ((target = string_member(row.attestation_envelope, alias)) != nullptr) break;
  }
  if (word == "self") {
    // Configuration rows need the exact occurrence key, while other self rows, including those
    // without a dimension, accept any of the caller's self keys.
    return caller.self_key_ids.contains(row.attested_key_id) &&
           (row.attested_key_id == caller.occurrence_key_id || dimension == nullptr ||
            !config_dimension(*dimension));
  }
  if ((word == "family" || word == "community") && dimension != nullptr &&
      *dimension == "membership:proposal:v1") {
    // A named subject may read a membership proposal without belonging to the target. If no
    // subject matches, the ordinary membership test below still applies, so this loop only ever
    // admits.
    for (const std::string& subject : subject_keys) {
      if (caller.self_key_ids.contains(subject)) return true;
    }
  }
  if (target == nullptr) return false;
  if (word == "family") return caller.family_key_ids.contains(*target);
  if (word == "community" || word == "affiliations") {
    return caller.community_key_ids.contains(*target);
  }
  return false;
}

}  // namespace

// Keeps the order of first appearance, with the single id in front: "b" and {"a", "b"} give {"b",
// "a"}. The linear search suits short lists.
std::vector<std::string> merge_key_ids(const std::optional<std::string>& single,
                                       const std::vector<std::string>& list) {
  std::vector<std::string> merged;
  auto push = [&](const std::string& id) {
    if (std::find(merged.begin(), merged.end(), id) == merged.end()) merged.push_back(id);
  };
  if (single) push(*single);
  for (const std::string& id : list) push(id);
  return merged;
}

// The value is stored before its number is taken, so numbers start at 1: the first call returns
// "$1" or "?1". As the placeholders are numbered in both styles, one returned text may be used
// several times in a condition.
std::string ScoreConditions::bind(FilterValue value) {
  values_.push_back(std::move(value));
  return (style_ == PlaceholderStyle::kSqlite ? "?" : "$") + std::to_string(values_.size());
}

// Appends a predicate that was numbered on its own. The offset is read before its values are
// added: with 3 values already bound, its $1 becomes $4. The values must then follow in their own
// order.
void ScoreConditions::add_predicate(ScopePredicate predicate) {
  const std::size_t offset = values_.size();
  conditions_.push_back(style_ == PlaceholderStyle::kSqlite
                            ? number_placeholders(predicate.sql, offset)
                            : renumber_placeholders(predicate.sql, offset));
  for (PredicateValue& value : predicate.values) {
    if (auto* text = std::get_if<std::string>(&value)) {
      values_.emplace_back(std::move(*text));
    } else {
      values_.emplace_back(std::move(std::get<std::vector<std::string>>(value)));
    }
  }
}

// Needs at least one condition, or the text ends after WHERE. score_filter_conditions meets this
// by adding the scope and tier predicates whatever the filter holds.
std::string ScoreConditions::where() const {
  std::string out = "WHERE ";
  for (std::size_t i = 0; i < conditions_.size(); ++i) {
    if (i > 0) out += " AND ";
    out += conditions_[i];
  }
  return out;
}

// Gives the exclusive upper bound of the byte range that starts with prefix, by raising the last
// byte: "abc" gives "abd". There is none for an empty prefix or one made only of 0xFF bytes.
std::optional<std::string> prefix_successor(std::string_view prefix) {
  std::string bound(prefix);
  while (!bound.empty() && static_cast<unsigned char>(bound.back()) == 0xFF) bound.pop_back();
  if (bound.empty()) return std::nullopt;
  bound.back() = static_cast<char>(static_cast<unsigned char>(bound.back()) + 1);
  // Raising a byte can break the encoding: "ÿ" is C3 BF, and C3 C0 is not UTF-8. Such a bound
  // could not be bound as text, so the caller uses its substr form instead.
  if (!base::json::is_valid_utf8(bound)) return std::nullopt;
  return bound;
}

// Builds the conditions over the aliases s and fa, which the surrounding statement has to define.
// Each bind call fixes the next parameter number, so conditions and values grow together.
ScoreConditions score_filter_conditions(PlaceholderStyle style,
                                        const records::AttestationFilter& filter,
                                        const CallerScope& scope) {
  ScoreConditions c(style);
  // PostgreSQL compares text by the database's collation; the prefix ranges need byte order.
  const std::string dimension =
      style == PlaceholderStyle::kPostgres ? "s.dimension COLLATE \"C\"" : "s.dimension";
  if (filter.subject_key_id) c.add("s.subject_key_id = " + c.bind(*filter.subject_key_id));
  if (filter.dimension_exact) c.add("s.dimension = " + c.bind(*filter.dimension_exact));
  if (!filter.dimension_prefixes.empty()) {
    std::string alternatives;
    for (const std::string& prefix : filter.dimension_prefixes) {
      if (!alternatives.empty()) alternatives += " OR ";
      // The usual case is a half-open range: prefix "abc" becomes dimension >= 'abc' AND dimension
      // < 'abd', with both ends bound.
      if (std::optional<std::string> bound = prefix_successor(prefix)) {
        const std::string low = c.bind(prefix);
        const std::string high = c.bind(std::move(*bound));
        alternatives += "(" + dimension + " >= " + low + " AND " + dimension + " < " + high + ")";
      } else {
        // Without a bound, the first characters are compared directly. The empty prefix compares
        // substr of length 0 with '', which holds for each row whose dimension is not NULL.
        alternatives += "substr(s.dimension, 1, " + std::to_string(scalar_count(prefix)) +
                        ") = " + c.bind(prefix);
      }
    }
    c.add("(" + alternatives + ")");
  }
  if (filter.attestation_type) c.add("fa.attestation_type = " + c.bind(*filter.attestation_type));
  const auto in_list = [&](std::string_view column, const std::vector<std::string>& ids,
                           std::string_view separator) {
    std::string list;
    for (const std::string& id : ids) {
      if (!list.empty()) list += separator;
      list += c.bind(id);
    }
    c.add(std::string(column) + " IN (" + list + ")");
  };
  // The single id and the list widen each other: a row passes if its key is in either. With both
  // empty there is no condition, because an empty IN list must not be rendered.
  const std::vector<std::string> attesters =
      merge_key_ids(filter.attesting_key_id, filter.attesting_key_ids);
  if (!attesters.empty()) in_list("fa.attesting_key_id", attesters, ", ");
  const std::vector<std::string> attested =
      merge_key_ids(filter.attested_key_id, filter.attested_key_ids);
  if (!attested.empty()) in_list("fa.attested_key_id", attested, ", ");
  if (filter.pqc_completed) {
    c.add(*filter.pqc_completed ? "fa.pqc_completed_at IS NOT NULL"
                                : "fa.pqc_completed_at IS NULL");
  }
  if (filter.confidence_floor) {
    c.add("(fa.weight IS NOT NULL AND fa.weight >= " + c.bind(*filter.confidence_floor) + ")");
  }
  if (filter.valid_at) {
    // One bound value used twice. The instant lies in [asserted_at, expires_at): a row asserted
    // exactly then passes, one expiring exactly then does not.
    const std::string at = c.bind(*filter.valid_at);
    c.add("(fa.asserted_at <= " + at + " AND (fa.expires_at IS NULL OR fa.expires_at > " + at +
          "))");
  }
  if (filter.window) {
    // The start belongs to the window and the end does not, so adjacent windows share no row.
    const std::string start = c.bind(filter.window->first);
    const std::string end = c.bind(filter.window->second);
    c.add("(fa.asserted_at >= " + start + " AND fa.asserted_at < " + end + ")");
  }
  // A filter that names no tier means the federation tier here; Any adds no condition and leaves
  // local rows to the tier predicate below.
  switch (filter.tier.value_or(records::TierFilter::Federation)) {
    case records::TierFilter::Local:
      c.add("fa.tier = 'local'");
      break;
    case records::TierFilter::Federation:
      c.add("fa.tier = 'federation'");
      break;
    case records::TierFilter::Any:
      break;
  }
  if (filter.attester_filter) {
    if (const auto* only =
            std::get_if<records::attester_filter::Explicit>(&*filter.attester_filter)) {
      if (only->value.empty()) {
        // An explicit but empty list admits nobody, unlike an empty attesting_key_ids, which sets
        // no restriction.
        c.add("0 = 1");
      } else {
        in_list("fa.attesting_key_id", only->value, ",");
      }
    }
  }
  if (filter.cohort_scope) c.add("fa.cohort_scope = " + c.bind(*filter.cohort_scope));
  // These two do not depend on the filter's own choices: asking for a cohort scope or the local
  // tier can narrow the result but not widen it past what the caller may read.
  c.add_predicate(build_scope_predicate(style, "fa.cohort_scope", "fa.attested_key_id",
                                        "fa.cohort_target", "fa.dimension", scope));
  c.add_predicate(render_tier_predicate(style, "fa.tier", "fa.attesting_key_id", scope));
  return c;
}

namespace {

// The row form of both filters' conditions and gates. `subject_test_keys` are the keys the
// filter's subject_key_id is looked up in; `absent_tier` stands in for a filter naming no tier.
bool row_passes(const records::Attestation& row, const records::AttestationFilter& filter,
                const CallerScope& scope, const std::vector<std::string>& subject_keys,
                const std::vector<std::string>& subject_test_keys,
                records::TierFilter absent_tier) {
  const std::string* dimension = string_member(row.attestation_envelope, "dimension");
  // Only the filter's subject is looked up in subject_test_keys; the scope test further down uses
  // subject_keys, and the two lists can differ.
  if (filter.subject_key_id && !contains(subject_test_keys, *filter.subject_key_id)) return false;
  if (filter.dimension_exact && (dimension == nullptr || *dimension != *filter.dimension_exact)) {
    return false;
  }
  if (!filter.dimension_prefixes.empty()) {
    // As in SQL, a row without a dimension matches no prefix, the empty one included.
    if (dimension == nullptr) return false;
    // Prefixes are alternatives, so one match is enough. starts_with compares bytes, in line with
    // the byte-order collation of the SQL ranges.
    if (std::none_of(filter.dimension_prefixes.begin(), filter.dimension_prefixes.end(),
                     [&](const std::string& prefix) { return dimension->starts_with(prefix); })) {
      return false;
    }
  }
  if (filter.attestation_type && row.attestation_type != *filter.attestation_type) return false;
  const std::vector<std::string> attesters =
      merge_key_ids(filter.attesting_key_id, filter.attesting_key_ids);
  if (!attesters.empty() && !contains(attesters, row.attesting_key_id)) return false;
  const std::vector<std::string> attested =
      merge_key_ids(filter.attested_key_id, filter.attested_key_ids);
  if (!attested.empty() && !contains(attested, row.attested_key_id)) return false;
  if (filter.pqc_completed && *filter.pqc_completed != row.pqc_completed_at.has_value()) {
    return false;
  }
  // A row without a weight fails any floor, even 0. A weight equal to the floor passes.
  if (filter.confidence_floor && !(row.weight && *row.weight >= *filter.confidence_floor)) {
    return false;
  }
  if (filter.valid_at && (row.asserted_at > *filter.valid_at ||
                          (row.expires_at && !(*row.expires_at > *filter.valid_at)))) {
    return false;
  }
  if (filter.window &&
      !(filter.window->first <= row.asserted_at && row.asserted_at < filter.window->second)) {
    return false;
  }
  switch (filter.tier.value_or(absent_tier)) {
    case records::TierFilter::Local:
      if (row.tier != "local") return false;
      break;
    case records::TierFilter::Federation:
      if (row.tier != "federation") return false;
      break;
    case records::TierFilter::Any:
      break;
  }
  if (filter.attester_filter) {
    if (const auto* only =
            std::get_if<records::attester_filter::Explicit>(&*filter.attester_filter)) {
      // contains over an empty list is false, which gives the same result as the SQL 0 = 1.
      if (!contains(only->value, row.attesting_key_id)) return false;
    }
  }
  if (filter.cohort_scope && row.cohort_scope != *filter.cohort_scope) return false;
  if (!scope_admits(row, scope, subject_keys)) return false;
  // Local rows are their attester's alone.
  if (row.tier == "local" &&
      !(scope.authenticated && scope.authenticated->occurrence_key_id == row.attesting_key_id)) {
    return false;
  }
  return true;
}

}  // namespace

// Row form of score_filter_conditions: the given subject keys serve both the filter and the scope
// test, and an absent tier means federation.
bool score_row_matches(const records::Attestation& row, const records::AttestationFilter& filter,
                       const CallerScope& scope, const std::vector<std::string>& subject_keys) {
  return row_passes(row, filter, scope, subject_keys, subject_keys, records::TierFilter::Federation);
}

// Differs from score_row_matches in two ways: the filter's subject is looked up in the row's own
// subject_key_ids, and an absent tier means any tier. Local rows still pass only for their
// attester.
bool listing_row_matches(const records::Attestation& row, const records::AttestationFilter& filter,
                         const CallerScope& scope, const std::vector<std::string>& subject_keys) {
  return row_passes(row, filter, scope, subject_keys, row.subject_key_ids, records::TierFilter::Any);
}

// Adds what a listing needs on top of the filter: hiding rows that later rows refer to, and
// continuing after a cursor. Call it on conditions that are to be numbered onward, since it binds
// further values.
void add_score_listing_conditions(ScoreConditions& conditions,
                                  const std::vector<std::string_view>& hiding_types,
                                  const std::optional<records::AttestationCursor>& cursor) {
  const bool postgres = conditions.style() == PlaceholderStyle::kPostgres;
  if (!hiding_types.empty()) {
    std::string types;
    for (std::string_view type : hiding_types) {
      if (!types.empty()) types += ',';
      types += conditions.bind(std::string(type));
    }
    // PostgreSQL's ->> yields text, so the id is cast to text for the comparison.
    const std::string referenced =
        postgres ? "c.attestation_envelope::jsonb->>'references_attestation_id' = "
                   "fa.attestation_id::text"
                 : "json_extract(c.attestation_envelope, '$.references_attestation_id') = "
                   "fa.attestation_id";
    // A row is hidden when a row of a hiding type references it, either from the same attester or
    // with a withdraws_admission_rule set, whoever attested it.
    conditions.add(std::string("NOT EXISTS (SELECT 1 FROM ") +
                   (postgres ? "fenralens.federation_attestations" : "federation_attestations") +
                   " c WHERE (c.attesting_key_id = fa.attesting_key_id OR "
                   "c.withdraws_admission_rule IS NOT NULL) AND c.attestation_type IN (" +
                   types + ") AND " + referenced + ")");
  }
  if (cursor) {
    const std::string at = conditions.bind(cursor->last_asserted_at);
    const std::string id = conditions.bind(cursor->last_attestation_id);
    // Pairs compare by time first and by id on equal times, so rows sharing the cursor's timestamp
    // are neither skipped nor repeated. This fits an order that descends on both columns.
    conditions.add(std::string("(fa.asserted_at, ") +
                   (postgres ? "fa.attestation_id::text" : "fa.attestation_id") + ") < (" + at +
                   ", " + id + ")");
  }
}

}  // namespace fenra::store::read_query
