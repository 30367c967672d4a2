#pragma once

// The scope tokens of consent rows: "retain:30d", "share:cohort:family", "analyze:capacity",
// "publish:blog:eu". A token is a kind ([a-z][a-z0-9_]*) and optional segments ([a-z0-9_-]+)
// joined by ':'; the kinds share, retain and analyze take fixed shapes when they carry segments.
// A row's tokens are its envelope member `scope`: one non-empty text, or the non-empty texts of
// an array.
//
// Writes refuse a consent row any of whose tokens does not parse; reads skip such tokens. All
// of it is pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation::consent {

struct ScopeToken {
  enum class Form {
    bare,       // a kind alone: "retain", "share", "analyze", "publish"
    cohort,     // "share:cohort:<cohort scope word>"
    retention,  // "retain:<n>d" or "retain:<n>h"
    family,     // "analyze:<dimension family>"
    sub_scope,  // any other kind with segments
  };
  std::string kind;
  Form form = Form::bare;
  std::string cohort;                 // cohort
  std::int64_t window_seconds = 0;    // retention: positive whole seconds
  std::string family;                 // family
  std::vector<std::string> segments;  // sub_scope, in order

  bool operator==(const ScopeToken&) const = default;
};

// The parsed token, or the refusal's text ("scope token is empty", "scope token `x` has an
// empty segment", ...).
std::variant<ScopeToken, std::string> parse_scope_token(std::string_view token);

// The row's scope tokens as written (unparsed), in order; none when the envelope is not an
// object or `scope` is absent, empty or of another kind.
std::vector<std::string> row_scope_tokens(const base::json::Value& envelope);

// The write-time check of a consent-state envelope (a text `dimension` beginning
// "consent:state:"): the first token that does not parse throws FederationError
// ConsentScopeTokenInvalid naming it. Other envelopes pass.
void validate_consent_scope_tokens(const base::json::Value& envelope);

// Whether a row's token covers a queried token (kinds equal; bare covers its kind; a cohort
// narrowing covers narrower or equal cohorts, and a bare "share" only at federation; a window
// covers any "retain"; a family only itself; a sub-scope every extension of itself).
bool scope_token_covers(const ScopeToken& row, const ScopeToken& query);

// The row's first token that covers `scope` (and, with a qualifier, only when the envelope's
// `content_class` equals it). A row without tokens matches every scope as a bare token of that
// kind, unless it is a grant: a grant must name its scope.
std::optional<ScopeToken> matching_scope_token(const records::Attestation& row,
                                               std::string_view scope,
                                               std::optional<std::string_view> qualifier);

// The row's `asserted_at` plus the token's window when it is a "retain" window; else none, as
// also when that end lies past the last representable instant.
std::optional<base::Instant> retain_bound_of(const records::Attestation& row,
                                             const ScopeToken& token);

// The earliest of the row's `expires_at` and the ends of its "retain" windows; none when it has
// neither. Callers apply it to grants.
std::optional<base::Instant> consent_lapse_instant(const records::Attestation& row);

}  // namespace fenra::federation::consent
