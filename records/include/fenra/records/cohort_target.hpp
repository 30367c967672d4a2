#pragma once

// The cohort a row names as its own target, and the audience scope built from a scope word and
// that target. A row names ONE cohort under any of four aliases; aliases that name different ids
// are refused, since membership would be proven for one id while consumers key on the other.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"

namespace fenra::base::json {
class Value;
}

namespace fenra::records {

class CohortTargetError : public base::Error {
 public:
  enum class Kind {
    AliasesDisagree,  // two aliases name different ids
    TargetRequired,   // a family / community / affiliations scope without its target
    UnknownScope,     // a word outside the seven cohort-scope words
  };
  CohortTargetError(Kind kind, std::string message)
      : base::Error(std::move(message)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The envelope's cohort target under `community_id`, `community_key_id`, `cohort_key_id`,
// `family_key_id` (in that order); none when no alias holds text. Throws CohortTargetError
// (AliasesDisagree) when two present aliases disagree.
std::optional<std::string> cohort_target_of_payload(const base::json::Value& envelope);

// True when the envelope carries a non-empty text under any of the four aliases.
bool has_own_cohort_target(const base::json::Value& envelope) noexcept;

// The community key id of a community-encrypted content reference: an object whose
// "content_sha256" is 64 hexadecimal digits (either case) and whose "community_key_id" is a
// non-empty string. None for any other value. The text is the value's own.
std::optional<std::string_view> community_content_key(const base::json::Value& value) noexcept;

// Whether a payload already names the cohort it is placed in: one of the four aliases with a
// non-empty text, or a content reference as a member value or an element of an array member.
bool payload_names_cohort_target(const base::json::Value& payload) noexcept;

// A record-level cohort scope with the group it is placed in: `family` carries a family key id,
// `community` and `affiliations` a community key id, the unit words none.
struct PlacedCohortScope {
  std::string scope;                  // one of the seven cohort-scope words
  std::optional<std::string> target;  // set exactly for family, community and affiliations

  bool operator==(const PlacedCohortScope&) const = default;
};

// Throws CohortTargetError (TargetRequired, UnknownScope). A target given to a unit word is
// not carried: those audiences name no group.
PlacedCohortScope parse_cohort_scope_with_target(std::string_view scope,
                                                 const std::optional<std::string>& target);

}  // namespace fenra::records
