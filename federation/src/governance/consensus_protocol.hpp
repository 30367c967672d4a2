#pragma once

// A group's `consensus_protocol` text: which forms are canonical, how many signatures a form
// demands, and the one evaluator that decides whether a set of verified signers meets the form
// over a roster. Every roster, revocation and trust-root check counts signatures through
// `evaluate_consensus_protocol`; none counts against a form by itself.
//
// Signatures are verified before the evaluator is called: it receives key ids and only counts.
// The reverse-quorum form is read by roster::ReverseQuorumPolicy::parse, the single parser of
// that form, so the canonical-form test, the evaluator and the objection brake agree on it.
//
// Threads: pure functions of their arguments; any thread may call them.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/roster/roster_types.hpp"

namespace fenra::federation::governance {

// One roster entry as the evaluator counts it. Borrows the caller's texts.
struct ConsensusMember {
  std::string_view key_id;
  std::optional<std::string_view> role;
  // Set by the caller when the entry does not stand as active at the instant of the decision.
  bool inactive = false;
};

// What a caller hands the evaluator; every field is borrowed for the call.
struct ConsensusInput {
  std::string_view consensus_protocol;
  std::span<const ConsensusMember> members;  // roster order
  const roster::KeySet* signers = nullptr;   // verified signer key ids; null reads as empty
  // "infrastructure" narrows the eligible members to the active founders.
  std::optional<std::string_view> cohort_subkind;
  const base::json::Value* policy_blob = nullptr;  // null when the group has none
  // The decision removes members; only the reverse-quorum form reads it.
  bool removal = false;
};

// Met, or one of two failures that callers keep apart: a shortfall of signers (NotMet) and a
// form, or the policy it points to, that cannot be evaluated (Unevaluable).
struct ConsensusOutcome {
  enum class Kind { Met, NotMet, Unevaluable };

  Kind kind = Kind::Met;
  std::string reason;  // empty for Met

  static ConsensusOutcome met() { return {}; }
  static ConsensusOutcome not_met(std::string reason) { return {Kind::NotMet, std::move(reason)}; }
  static ConsensusOutcome unevaluable(std::string reason) {
    return {Kind::Unevaluable, std::move(reason)};
  }
  bool is_met() const noexcept { return kind == Kind::Met; }

  bool operator==(const ConsensusOutcome&) const = default;
};

// Nested custom expressions deeper than this (the root at depth 0) are refused.
inline constexpr std::size_t kMaxCustomExpressionDepth = 8;

// Whether the signers meet the form over the roster. Never fails: every refusal is an outcome.
ConsensusOutcome evaluate_consensus_protocol(const ConsensusInput& input);

// The recursive step of a `custom:` form. `eligible_count` and `signed_members` are those of the
// top-level call (the eligible members who signed, in roster order); `node` is evaluated at
// `depth`, the root being at 0.
ConsensusOutcome evaluate_custom_expression(const ConsensusInput& input, std::size_t eligible_count,
                                            std::span<const ConsensusMember* const> signed_members,
                                            const base::json::Value& node, std::size_t depth);

// True exactly for the canonical forms: founder_only, unanimous, majority, quorum:M/N (M and N
// 32-bit decimal, one leading '+' allowed, N >= 1, M <= N), a text ReverseQuorumPolicy::parse
// reads, and weighted:<x> or custom:<x> with a non-empty <x>. Matched exactly, no trimming.
bool is_canonical_form(std::string_view consensus_protocol);

// How many signatures the form demands of `roster_size` members; none for founder_only,
// weighted:, custom:, any malformed quorum or reverse-quorum text and every other text.
std::optional<std::size_t> required_signatures(std::string_view consensus_protocol,
                                               std::size_t roster_size);

}  // namespace fenra::federation::governance
