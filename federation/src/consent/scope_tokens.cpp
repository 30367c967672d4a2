/*
 * Parses consent scope tokens, colon-separated text made of a kind and optional segments, and
 * decides which tokens cover which queries. Tokens come from an envelope's "scope" member, are
 * parsed one at a time, and are then compared with a parsed query by width, prefix or family. A
 * matched retention token can be turned into an end instant counted from the row's assertion time.
 * Validation throws on a bad token, whereas the matching and lapse functions skip it, so a stored
 * row with an unreadable token can still be evaluated. Nothing here keeps state between calls.
 */
#include "fenra/federation/consent/scope_tokens.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "fenra/records/federation_error.hpp"

namespace fenra::federation::consent {

namespace {

namespace json = base::json;
using Form = ScopeToken::Form;

// In width order: a narrowing at a wider cohort covers every narrower one.
constexpr std::array<std::string_view, 7> kCohortScopeWords = {
    "self", "family", "community", "affiliations", "species", "biosphere", "federation"};
// The longest duration the time arithmetic represents, in seconds.
constexpr std::int64_t kMaxRetentionSeconds = 9'223'372'036'854'775;
// Tested as a prefix, so a longer dimension such as "consent:state:granted:v1" is a grant too.
constexpr std::string_view kGrantPrefix = "consent:state:granted";
constexpr std::string_view kConsentStatePrefix = "consent:state:";

// Stricter than is_segment: a kind must start with a letter and may not contain a hyphen.
// Sub-scope segments may start with a digit, which "30d" needs.
bool is_kind(std::string_view field) {
  if (field.empty() || field.front() < 'a' || field.front() > 'z') return false;
  return std::all_of(field.begin(), field.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool is_segment(std::string_view field) {
  return !field.empty() && std::all_of(field.begin(), field.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// "<n>d" or "<n>h": n a signed decimal (leading zeros allowed) above zero, the window within
// kMaxRetentionSeconds.
std::optional<std::int64_t> retention_window(std::string_view segment) {
  // Two characters are the least a window can have, one digit and the unit. This also guarantees
  // that number is not empty when its front is read below.
  if (segment.size() < 2) return std::nullopt;
  const char unit = segment.back();
  if (unit != 'd' && unit != 'h') return std::nullopt;
  std::string_view number = segment.substr(0, segment.size() - 1);
  bool negative = false;
  // The sign is consumed so that the digits can be checked, but a negative value is refused in the
  // end, "-0d" included. A lone "-d" leaves no digits and is refused just below.
  if (number.front() == '-') {
    negative = true;
    number.remove_prefix(1);
  }
  if (number.empty()) return std::nullopt;
  __int128 value = 0;
  for (const char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checking after each digit keeps the accumulator far from its own limit, however long the
    // digit string is.
    if (value > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  }
  if (negative || value < 1) return std::nullopt;
  // The product is formed in 128 bits, so it cannot overflow before the range check. "2d" gives
  // 172,800 seconds; 106751991167d is the largest day count accepted.
  const __int128 seconds = value * (unit == 'd' ? 86'400 : 3'600);
  if (seconds > kMaxRetentionSeconds) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

// The rank is the position in width order, 0 for "self" up to 6 for "federation". An unknown word
// gives 7, the array size, which parse_scope_token uses to refuse it.
std::size_t cohort_rank(std::string_view word) {
  return static_cast<std::size_t>(
      std::find(kCohortScopeWords.begin(), kCohortScopeWords.end(), word) -
      kCohortScopeWords.begin());
}

const std::string* text_member(const json::Value& envelope, std::string_view name) {
  if (!envelope.is_object()) return nullptr;
  const json::Value* value = envelope.find(name);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

bool is_grant(const records::Attestation& row) {
  const std::string* dimension = text_member(row.attestation_envelope, "dimension");
  return dimension != nullptr && dimension->starts_with(kGrantPrefix);
}

}  // namespace

// Returns either the parsed token or a sentence explaining the refusal; it does not throw for a
// bad token. The text is split, every field is checked against the grammar, and only then are the
// rules of the particular kind applied.
std::variant<ScopeToken, std::string> parse_scope_token(std::string_view token) {
  if (token.empty()) return std::string("scope token is empty");
  std::vector<std::string_view> fields;
  std::string_view rest = token;
  for (std::size_t colon; (colon = rest.find(':')) != std::string_view::npos;) {
    fields.push_back(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  // The remainder after the last colon is always a field, so "retain:" yields "retain" and an
  // empty field, and is refused for the empty segment.
  fields.push_back(rest);
  const auto quoted = [](std::string_view text) { return "`" + std::string(text) + "`"; };
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].empty()) return "scope token " + quoted(token) + " has an empty segment";
    if (i == 0 ? !is_kind(fields[i]) : !is_segment(fields[i])) {
      return "scope token " + quoted(token) + ": segment " + quoted(fields[i]) +
             " is outside the grammar (kind `[a-z][a-z0-9_]*`, sub-scope segments "
             "`[a-z0-9_-]+`)";
    }
  }
  ScopeToken parsed;
  parsed.kind = std::string(fields.front());
  const std::size_t segments = fields.size() - 1;
  // A kind on its own is valid for every kind, including those that restrict their segments below.
  if (segments == 0) return parsed;
  const auto shape = [&](std::string_view expected) {
    return "scope token " + quoted(token) + ": the " + quoted(parsed.kind) + " kind takes " +
           std::string(expected);
  };
  if (parsed.kind == "share") {
    if (segments != 2 || fields[1] != "cohort") {
      return shape("`cohort:<cohort_scope>` (an audience narrowing)");
    }
    if (cohort_rank(fields[2]) == kCohortScopeWords.size()) {
      std::string words;
      for (const std::string_view word : kCohortScopeWords) {
        if (!words.empty()) words += " / ";
        words += word;
      }
      return "scope token " + quoted(token) + ": " + quoted(fields[2]) +
             " is not a cohort scope (" + words + ")";
    }
    parsed.form = Form::cohort;
    parsed.cohort = std::string(fields[2]);
  } else if (parsed.kind == "retain") {
    const std::optional<std::int64_t> window =
        segments == 1 ? retention_window(fields[1]) : std::nullopt;
    if (!window) return shape("`<n>d` or `<n>h` (a positive retention window)");
    parsed.form = Form::retention;
    parsed.window_seconds = *window;
  } else if (parsed.kind == "analyze") {
    if (segments != 1) return shape("`<family>` (one dimension family, e.g. `capacity`)");
    parsed.form = Form::family;
    parsed.family = std::string(fields[1]);
  } else {
    // Kinds without rules of their own keep all their segments, so an unfamiliar kind is accepted
    // as long as it fits the grammar.
    parsed.form = Form::sub_scope;
    parsed.segments.assign(fields.begin() + 1, fields.end());
  }
  return parsed;
}

// Accepts one string or an array of strings. Empty strings and other element types are dropped
// silently, so a scope made up only of those looks the same as no scope at all, which
// matching_scope_token handles specially.
std::vector<std::string> row_scope_tokens(const json::Value& envelope) {
  std::vector<std::string> tokens;
  if (!envelope.is_object()) return tokens;
  const json::Value* scope = envelope.find("scope");
  if (scope == nullptr) return tokens;
  if (scope->is_string()) {
    if (!scope->as_string().empty()) tokens.push_back(scope->as_string());
  } else if (scope->is_array()) {
    for (const json::Value& element : scope->as_array()) {
      if (element.is_string() && !element.as_string().empty()) {
        tokens.push_back(element.as_string());
      }
    }
  }
  return tokens;
}

// Applies only to dimensions under the consent state prefix; other envelopes pass untouched. The
// first token that does not parse is thrown together with its refusal text, and later ones are not
// examined.
void validate_consent_scope_tokens(const json::Value& envelope) {
  const std::string* dimension = text_member(envelope, "dimension");
  if (dimension == nullptr || !dimension->starts_with(kConsentStatePrefix)) return;
  for (std::string& token : row_scope_tokens(envelope)) {
    std::variant<ScopeToken, std::string> parsed = parse_scope_token(token);
    if (std::string* refusal = std::get_if<std::string>(&parsed)) {
      throw records::FederationError(records::federation_error::ConsentScopeTokenInvalid{
          std::move(token), std::move(*refusal)});
    }
  }
}

bool scope_token_covers(const ScopeToken& row, const ScopeToken& query) {
  if (row.kind != query.kind) return false;
  switch (row.form) {
    case Form::bare:
      return true;
    case Form::cohort:
      // An unnarrowed query asks for the widest audience, so only the "federation" cohort covers
      // it. Otherwise "share:cohort:community" (rank 2) covers "self", "family" and "community",
      // but not "affiliations" (rank 3).
      if (query.form == Form::bare) return row.cohort == "federation";
      return query.form == Form::cohort && cohort_rank(row.cohort) >= cohort_rank(query.cohort);
    case Form::retention:
      // Any retain query matches, whatever window it names. The time limit is applied separately
      // through retain_bound_of.
      return query.kind == "retain";
    case Form::family:
      return query.form == Form::family && query.family == row.family;
    case Form::sub_scope:
      // The row's segments must be a prefix of the query's: a row with a:b covers a:b:c but not a.
      // The size test comes first because std::equal would otherwise read past the end of the
      // query.
      return query.form == Form::sub_scope && query.segments.size() >= row.segments.size() &&
             std::equal(row.segments.begin(), row.segments.end(), query.segments.begin());
  }
  return false;
}

std::optional<ScopeToken> matching_scope_token(const records::Attestation& row,
                                               std::string_view scope,
                                               std::optional<std::string_view> qualifier) {
  const std::vector<std::string> tokens = row_scope_tokens(row.attestation_envelope);
  if (tokens.empty()) {
    // A scope-less revocation is blanket; a scope-less grant covers nothing.
    if (is_grant(row)) return std::nullopt;
    // The blanket token takes the query text as its kind without parsing it, and the qualifier is
    // not consulted.
    ScopeToken blanket;
    blanket.kind = std::string(scope);
    return blanket;
  }
  const std::variant<ScopeToken, std::string> query = parse_scope_token(scope);
  const ScopeToken* wanted = std::get_if<ScopeToken>(&query);
  if (wanted == nullptr) return std::nullopt;
  // The first covering token wins, so order in the row matters: for the query "retain", a row
  // listing "retain:30d" and then "retain:1d" returns the 30-day token.
  for (const std::string& token : tokens) {
    const std::variant<ScopeToken, std::string> parsed = parse_scope_token(token);
    const ScopeToken* candidate = std::get_if<ScopeToken>(&parsed);
    if (candidate == nullptr || !scope_token_covers(*candidate, *wanted)) continue;
    if (qualifier) {
      const std::string* content_class = text_member(row.attestation_envelope, "content_class");
      // The content class belongs to the row, not to the token, so a mismatch ends the search: no
      // later token could change it.
      if (content_class == nullptr || *content_class != *qualifier) return std::nullopt;
    }
    return *candidate;
  }
  return std::nullopt;
}

// Gives a bound only for a retain token with a window. A row asserted at 1,000 s with "retain:2h"
// is bounded at 8,200 s; the fraction of a second is kept.
std::optional<base::Instant> retain_bound_of(const records::Attestation& row,
                                             const ScopeToken& token) {
  if (token.form != Form::retention || token.kind != "retain") return std::nullopt;
  // An end past the last representable instant bounds nothing.
  base::Instant bound = row.asserted_at;
  if (__builtin_add_overflow(bound.seconds, token.window_seconds, &bound.seconds)) {
    return std::nullopt;
  }
  return bound;
}

// The earliest of expires_at and every retain window in the row, regardless of the order of the
// tokens. Empty when the row has neither.
std::optional<base::Instant> consent_lapse_instant(const records::Attestation& row) {
  std::optional<base::Instant> lapse = row.expires_at;
  for (const std::string& token : row_scope_tokens(row.attestation_envelope)) {
    const std::variant<ScopeToken, std::string> parsed = parse_scope_token(token);
    const ScopeToken* window = std::get_if<ScopeToken>(&parsed);
    if (window == nullptr) continue;
    if (const std::optional<base::Instant> end = retain_bound_of(row, *window)) {
      if (!lapse || *end < *lapse) lapse = end;
    }
  }
  return lapse;
}

}  // namespace fenra::federation::consent
