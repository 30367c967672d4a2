/*
 * Renders the caller's read scope as SQL text plus the values to bind, for both PostgreSQL and
 * SQLite. The Builder hands out placeholders and collects values side by side, so text and values
 * must be produced in the same order. Column names and fixed words go into the text directly,
 * while key ids are bound. Each predicate numbers its PostgreSQL placeholders from $1, and
 * renumber_placeholders shifts them when the predicate joins a statement that already has
 * parameters.
 */
#include "fenra/store/common/read_query/scope_predicate.hpp"

#include <array>
#include <initializer_list>

namespace fenra::store::read_query {

namespace {

constexpr std::string_view kBroadWords = "'species','biosphere','federation'";
constexpr std::string_view kProposalDimension = "membership:proposal:v1";
// The attestation table an unaliased scope column belongs to: the only reads that pass both a
// target and a dimension column are the attestation listings.
constexpr std::string_view kAttestationTable = "federation_attestations";
constexpr std::array<std::string_view, 2> kConfigWords = {"config:admission", "config:transport"};

class Builder {
 public:
  explicit Builder(PlaceholderStyle style) : style_(style) {}

  // One placeholder for one value.
  std::string placeholder() {
    // SQLite's bare ? is matched by position alone, so values have to be appended in the order in
    // which their placeholders appear in the final text.
    if (style_ == PlaceholderStyle::kSqlite) return "?";
    return "$" + std::to_string(++counter_);
  }

  // A set tested as a whole: one text[] parameter with = ANY in PostgreSQL, one placeholder per
  // member in SQLite, members joined by `separator`. Appends the values.
  std::string set_test(const std::set<std::string>& members, std::string_view separator) {
    if (style_ == PlaceholderStyle::kPostgres) {
      values_.emplace_back(std::vector<std::string>(members.begin(), members.end()));
      return " = ANY(" + placeholder() + ")";
    }
    std::string out = " IN (";
    bool first = true;
    for (const std::string& member : members) {
      if (!first) out += separator;
      first = false;
      out += placeholder();
      values_.emplace_back(member);
    }
    out += ')';
    return out;
  }

  // ({scope condition} AND {column} <set test>), or ({scope condition} AND 1=0) for no member.
  std::string group(std::string_view scope_condition, std::string_view column,
                    const std::set<std::string>& members) {
    std::string out = "(";
    out += scope_condition;
    // Returning here takes no placeholder and adds no value, so the numbering of the branches that
    // follow stays in step.
    if (members.empty()) {
      out += " AND 1=0)";
      return out;
    }
    out += " AND ";
    out += column;
    out += set_test(members, ",");
    out += ')';
    return out;
  }

  void push_text(std::string value) { values_.emplace_back(std::move(value)); }
  std::vector<PredicateValue> take_values() { return std::move(values_); }

 private:
  PlaceholderStyle style_;
  int counter_ = 0;
  std::vector<PredicateValue> values_;
};

// One word gives column = 'self', several give column IN ('community','affiliations'). Words are
// quoted but not escaped, so they have to be fixed words without a quote character.
std::string words_condition(std::string_view column,
                            std::initializer_list<std::string_view> words) {
  std::string out(column);
  if (words.size() == 1) {
    out += " = '";
    out += *words.begin();
    out += '\'';
    return out;
  }
  out += " IN (";
  bool first = true;
  for (std::string_view word : words) {
    if (!first) out += ',';
    first = false;
    out += '\'';
    out += word;
    out += '\'';
  }
  out += ')';
  return out;
}

// {dimension} = '{word}' OR (substr({dimension}, 1, {len}) = '{word}:' AND length({dimension})
// > {len}) for each configuration word, joined by " OR ".
std::string config_test(std::string_view dimension) {
  std::string out;
  for (std::string_view word : kConfigWords) {
    // The length includes the colon: "config:admission" has 16 characters, so len is 17.
    // "config:admission:x" matches, while "config:admission:" with nothing after the colon does
    // not.
    const std::string len = std::to_string(word.size() + 1);
    if (!out.empty()) out += " OR ";
    out += std::string(dimension) + " = '" + std::string(word) + "' OR (substr(" +
           std::string(dimension) + ", 1, " + len + ") = '" + std::string(word) + ":' AND length(" +
           std::string(dimension) + ") > " + len + ")";
  }
  return out;
}

}  // namespace

// Joins the branches with OR: broad words for everyone, then self, family and community rows whose
// key is in the caller's matching set. With all sets filled and both optional columns given,
// PostgreSQL gets $1 self keys, $2 occurrence key, $3 family keys, $4 community keys and $5 the
// self keys again.
ScopePredicate build_scope_predicate(PlaceholderStyle style, std::string_view scope_column,
                                     std::string_view key_column,
                                     std::optional<std::string_view> target_column,
                                     std::optional<std::string_view> dimension_column,
                                     const CallerScope& scope) {
  const std::string broad = std::string(scope_column) + " IN (" + std::string(kBroadWords) + ")";
  // Without an authenticated caller only the broad words remain, and nothing is bound.
  if (!scope.authenticated) return {"(" + broad + ")", {}};
  const CallerScope::Authenticated& caller = *scope.authenticated;
  // Family and community membership is tested on the target column where there is one, otherwise
  // on the key column.
  const std::string_view target = target_column.value_or(key_column);

  Builder b(style);
  std::string self =
      b.group(words_condition(scope_column, {"self"}), key_column, caller.self_key_ids);
  if (dimension_column) {
    const std::string dimension(*dimension_column);
    // Narrows the self branch: configuration rows are visible only when their key is the caller's
    // own occurrence key, other self rows for any of the self keys. The IS NULL test is needed
    // because NOT over a NULL dimension yields NULL and would drop the row.
    self = "(" + self + " AND (" + std::string(key_column) + " = " + b.placeholder() + " OR " +
           dimension + " IS NULL OR NOT (" + config_test(dimension) + ")))";
    // Pushed after group has added the self keys and before the family branch is built, which
    // matches the place of its placeholder in the text.
    b.push_text(caller.occurrence_key_id);
  }
  const std::string family =
      b.group(words_condition(scope_column, {"family"}), target, caller.family_key_ids);
  const std::string community =
      b.group(words_condition(scope_column, {"community", "affiliations"}), target,
              caller.community_key_ids);

  std::string sql = "(" + broad + " OR " + self + " OR " + family + " OR " + community;
  // Lets the subject of a membership proposal see it before being a member. An empty self set
  // skips the branch, as set_test would otherwise render IN () in SQLite.
  if (target_column && dimension_column && !caller.self_key_ids.empty()) {
    const std::size_t dot = scope_column.find('.');
    // The outer column needs a qualifier, because a bare attestation_id inside the subquery would
    // resolve to ms. "fa.cohort_scope" gives "fa.", and a column without a dot gives the table
    // name.
    const std::string outer = dot == std::string_view::npos
                                  ? std::string(kAttestationTable) + "."
                                  : std::string(scope_column.substr(0, dot + 1));
    const std::string_view table = style == PlaceholderStyle::kPostgres
                                       ? "fenralens.attestation_subjects"
                                       : "attestation_subjects";
    sql += " OR (" + words_condition(scope_column, {"family", "community"}) + " AND " +
           std::string(*dimension_column) + " = '" + std::string(kProposalDimension) +
           "' AND EXISTS (SELECT 1 FROM " + std::string(table) +
           " ms WHERE ms.attestation_id = " + outer + "attestation_id AND ms.subject_key_id" +
           b.set_test(caller.self_key_ids, ", ") + "))";
  }
  sql += ')';
  return {std::move(sql), b.take_values()};
}

// Rows outside the local tier pass, and a local row passes only for its owner, the caller's
// occurrence key. This is a separate condition, meant to be joined with the scope predicate by
// AND.
ScopePredicate render_tier_predicate(PlaceholderStyle style, std::string_view tier_column,
                                     std::string_view owner_column, const CallerScope& scope) {
  const std::string local = std::string(tier_column) + " <> 'local'";
  if (!scope.authenticated) return {"(" + local + ")", {}};
  Builder b(style);
  std::string sql =
      "(" + local + " OR " + std::string(owner_column) + " = " + b.placeholder() + ")";
  return {std::move(sql), {scope.authenticated->occurrence_key_id}};
}

// Adds offset to each $ number: with offset 4, "$1 OR $12" becomes "$5 OR $16". The whole run of
// digits is read first, so $12 is not taken for $1 followed by a 2.
std::string renumber_placeholders(std::string_view sql, std::size_t offset) {
  if (offset == 0) return std::string(sql);
  std::string out;
  out.reserve(sql.size() + 8);
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i++];
    out += c;
    if (c != '$') continue;
    std::size_t end = i;
    while (end < sql.size() && sql[end] >= '0' && sql[end] <= '9') ++end;
    // A $ without digits is no placeholder and stays as it is.
    if (end == i) continue;
    std::size_t k = 0;
    for (std::size_t j = i; j < end; ++j) k = k * 10 + static_cast<std::size_t>(sql[j] - '0');
    out += std::to_string(k + offset);
    i = end;
  }
  return out;
}

}  // namespace fenra::store::read_query
