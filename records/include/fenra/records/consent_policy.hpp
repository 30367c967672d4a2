#pragma once

// The typed payload of a replication consent grant: what may travel, in which direction, under
// which principle, to which audience and with which restrictions. The grammar is closed: a
// payload member or word outside it is refused, so a grant this reader does not understand
// never covers anything (callers treat a refusal as fail-closed).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"

namespace fenra::base::json {
class Value;
}

namespace fenra::records {

enum class ConsentDirection { Egress, Ingress };
enum class ConsentPrinciple { Retain, Share, Analyze, Train, Publish };

// "egress" ... / "retain" ...: the wire words.
std::string_view consent_direction_word(ConsentDirection direction) noexcept;
std::string_view consent_principle_word(ConsentPrinciple principle) noexcept;

// The grammar's closed word sets, in their declared order (the order is published in the consent
// grammar manifest, so it never changes silently). Static storage.
std::span<const std::string_view> consent_direction_words() noexcept;
std::span<const std::string_view> consent_principle_words() noexcept;
std::span<const std::string_view> consent_restriction_ops() noexcept;
// The seven cohort-scope words a grant's `audience` may be.
std::span<const std::string_view> consent_audience_words() noexcept;
// The cohort-entry scopes: the only scopes an entry of `cohorts` may name (never self).
std::span<const std::string_view> consent_cohort_entry_scopes() noexcept;
// The 19 federation record kind names, in their fixed order; the `kinds` words of a payload.
std::span<const std::string_view> federation_record_kind_names() noexcept;
// The one kind a grant may move; every other kind is structural and never consentable.
inline constexpr std::string_view kConsentableKind = "Attestation";

// One restriction of a grant, tagged on the wire by `op`.
struct StripField {
  std::string path;
  bool operator==(const StripField&) const = default;
};
struct RecipientCapability {
  std::string capability;
  bool operator==(const RecipientCapability&) const = default;
};
using RestrictionOp = std::variant<StripField, RecipientCapability>;

// The readers of one restriction (an object {"op": ..., its one member} or the array
// [op, member value]), of a `restrictions` array (the first refused element refuses it with that
// element's text) and of a `direction` (a string, or a one-member object whose value is null).
// Each returns the value read or the refusal text; none throws on input.
std::variant<RestrictionOp, std::string> read_restriction_op(const base::json::Value& value);
std::variant<std::vector<RestrictionOp>, std::string> read_restriction_ops(
    const base::json::Value& value);
std::variant<ConsentDirection, std::string> read_consent_direction(const base::json::Value& value);
// A restriction in its object form, members `op` first.
base::json::Value restriction_op_value(const RestrictionOp& op);

struct CohortEntry {
  std::string scope;  // family | community | affiliations
  std::string target;
  bool operator==(const CohortEntry&) const = default;
};

// Members in wire order; defaults are those of an absent member.
struct ConsentTransferPolicy {
  std::string grants;  // "transfer" or the legacy "replication"
  ConsentDirection direction = ConsentDirection::Egress;
  std::vector<std::string> kinds{"Attestation"};
  std::vector<std::string> attestation_prefixes;
  ConsentPrinciple principle = ConsentPrinciple::Share;
  std::string audience = "federation";  // a cohort-scope word
  std::optional<std::string> purpose;
  std::optional<base::Instant> valid_until;
  std::vector<RestrictionOp> restrictions;
  std::optional<std::string> for_key_id;
  std::optional<std::vector<CohortEntry>> cohorts;

  bool operator==(const ConsentTransferPolicy&) const = default;
};

// Why a grant's envelope is outside the grammar; `reason` is the text callers log.
struct ConsentPolicyRefusal {
  std::string reason;
  bool operator==(const ConsentPolicyRefusal&) const = default;
};

// Reads the envelope's `payload`. Stores nothing and never throws on input.
std::variant<ConsentTransferPolicy, ConsentPolicyRefusal> parse_consent_transfer_policy(
    const base::json::Value& envelope);

// The parser's refusal text for a grant's envelope, or nothing when its payload parses; the
// admission doors wrap it as "consent grant rejected by the closed grammar (#510): {}".
std::optional<std::string> consent_grant_refusal(const base::json::Value& envelope);

// The grant's `attestation_prefixes`, or an empty list when its payload is outside the grammar.
std::vector<std::string> consent_attestation_prefixes(const base::json::Value& envelope);

}  // namespace fenra::records
