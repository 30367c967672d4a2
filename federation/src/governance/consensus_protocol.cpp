/*
 * Decides whether the signatures gathered for a group satisfy its consensus_protocol text: met,
 * not met with a reason, or unevaluable when the form or its policy cannot be read.
 * evaluate_consensus_protocol counts the eligible members and the signers among them, then
 * evaluate_form dispatches on the text. Weighted and custom forms take their rules from the policy
 * blob, and simple nodes of a custom expression go back through evaluate_consensus_protocol as
 * ordinary forms. is_canonical_form and required_signatures look at the form without signers or
 * policy, so a change to the forms in evaluate_form has to be carried over to them.
 */
#include "governance/consensus_protocol.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "governance/member_weighting.hpp"
#include "rules/protocol_number.hpp"
#include "fenra/federation/roster/reverse_quorum_form.hpp"

namespace fenra::federation::governance {
namespace {

using base::json::Value;

constexpr std::string_view kQuorumPrefix = "quorum:";
constexpr std::string_view kWeightedPrefix = "weighted:";
constexpr std::string_view kCustomPrefix = "custom:";
constexpr std::string_view kUniformHalf = "uniform_half";

using rules::protocol_number;

// The M of a well-formed "quorum:M/N" (N >= 1, M <= N, both 32-bit); none when malformed.
std::optional<std::uint32_t> quorum_m(std::string_view protocol) {
  if (!protocol.starts_with(kQuorumPrefix)) return std::nullopt;
  const std::string_view body = protocol.substr(kQuorumPrefix.size());
  const std::size_t slash = body.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto m = protocol_number<std::uint32_t>(body.substr(0, slash));
  const auto n = protocol_number<std::uint32_t>(body.substr(slash + 1));
  // An M of 0 is well formed: "quorum:0/3" yields 0, and both users of this value raise it to 1.
  if (!m || !n || *n < 1 || *m > *n) return std::nullopt;
  return m;
}

// The double a JSON number text stands for. A text beyond the double range reads as an infinity
// (too large) or a zero (too small), keeping its sign.
double number_value(const std::string& text) {
  double value = 0;
  const char* const first = text.data();
  const char* const last = first + text.size();
  const auto [end, error] = std::from_chars(first, last, value);
  // On out of range, from_chars leaves value at its initial 0, which does not tell a number too
  // large from one too small. The rest of the function works that out from the text.
  if (error != std::errc::result_out_of_range) return value;

  // Out of range: decide by the decimal magnitude, the position of the first significant digit
  // relative to the point plus the exponent.
  const bool negative = text.starts_with('-');
  std::string_view t(text);
  if (negative) t.remove_prefix(1);
  const std::size_t e = t.find_first_of("eE");
  const std::string_view mantissa = t.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view x = t.substr(e + 1);
    const bool down = x.starts_with('-');
    if (x.starts_with('-') || x.starts_with('+')) x.remove_prefix(1);
    for (const char c : x) {
      // The cap at 2^40 keeps a long run of exponent digits from overflowing the 64-bit integer,
      // and is still far beyond any exponent a double can hold.
      exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), std::int64_t{1} << 40);
    }
    if (down) exponent = -exponent;
  }
  const std::size_t dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
  std::int64_t magnitude = 0;
  // "1e400" has one significant whole digit, so magnitude is 1 and the sum 401 gives infinity.
  // "0.001e-400" has two zeros after the point, so magnitude is -2 and the sum -402 gives zero.
  if (const std::size_t nz = whole.find_first_not_of('0'); nz != std::string_view::npos) {
    magnitude = static_cast<std::int64_t>(whole.size() - nz);
  } else {
    const std::size_t fz = fraction.find_first_not_of('0');
    magnitude = -static_cast<std::int64_t>(fz == std::string_view::npos ? 0 : fz);
  }
  const double huge = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -huge : huge;
}

// The value of a JSON number; none for an absent member or any other JSON type.
std::optional<double> json_number(const Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return number_value(value->as_number().text);
}

// A number that overflows to infinity, such as 1e999, reads as absent, so weight_of falls through
// to the next source of a weight instead of adding an infinity.
std::optional<double> finite_json_number(const Value* value) {
  const std::optional<double> number = json_number(value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

// A JSON number written as a plain non-negative integer that fits 64 bits. A fraction, an
// exponent or a sign (even "-0") makes it something else.
std::optional<std::uint64_t> absolute_integer(const Value& value) {
  if (!value.is_number()) return std::nullopt;
  // Working on the text rather than on a double keeps integers above 2^53 exact.
  const std::string& text = value.as_number().text;
  if (text.starts_with('+')) return std::nullopt;
  return protocol_number<std::uint64_t>(text);
}

// The shortest decimal that reads back to the same double, without exponent and without a
// fractional part when the value is whole.
std::string decimal_text(double value) {
  // Fixed notation needs up to 309 digits before the point for the largest doubles and roughly 325
  // characters for the smallest, so 400 holds either. A weight of 3.0 prints as "3" and 2.5 as
  // "2.5".
  char buffer[400];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) return std::to_string(value);
  return std::string(buffer, end);
}

std::string count_text(std::size_t count) { return std::to_string(count); }

// Eligible members and the eligible members who signed, as pointers into the caller's roster,
// in roster order.
struct Counted {
  std::vector<const ConsensusMember*> eligible;
  std::vector<const ConsensusMember*> signed_members;
};

// Walks the roster rather than the signer set, so a signer who is not a listed member counts for
// nothing. For the infrastructure subkind only active founders are eligible, which shrinks the
// number of possible signers and the total they are measured against; for other subkinds each
// listed member is eligible. The result borrows from input.members and must not outlive it.
Counted count_members(const ConsensusInput& input) {
  const bool infrastructure = input.cohort_subkind && *input.cohort_subkind == "infrastructure";
  Counted counted;
  for (const ConsensusMember& member : input.members) {
    const bool active_founder = !member.inactive && member.role && *member.role == "founder";
    if (infrastructure && !active_founder) continue;
    counted.eligible.push_back(&member);
    // A null signer set means that nobody signed.
    if (input.signers != nullptr && input.signers->find(member.key_id) != input.signers->end()) {
      counted.signed_members.push_back(&member);
    }
  }
  return counted;
}

ConsensusOutcome evaluate_weighted(const ConsensusInput& input, const Counted& counted,
                                   std::string_view rubric_name) {
  const std::string name(rubric_name);
  // This rubric is built in and is handled before the policy blob is read, so a declared rubric of
  // the same name has no effect.
  if (rubric_name == kUniformHalf) {
    // Exactly half is enough here: 4 eligible members need a weight of 2 and 5 need 3. The
    // majority form asks for 3 of 4.
    const double threshold = std::ceil(static_cast<double>(counted.eligible.size()) / 2.0);
    double signed_weight = 0;
    for (const ConsensusMember* member : counted.signed_members) {
      signed_weight += weight_of(*member, unit_member_weight());
    }
    if (signed_weight >= threshold) return ConsensusOutcome::met();
    return ConsensusOutcome::not_met("weighted:" + name + ": " + decimal_text(signed_weight) +
                                     " of " + decimal_text(threshold) + " weight");
  }

  const Value* rubrics = input.policy_blob ? input.policy_blob->find("rubrics") : nullptr;
  const Value* rubric =
      rubrics != nullptr && rubrics->is_object() ? rubrics->find(rubric_name) : nullptr;
  if (rubric == nullptr) {
    return ConsensusOutcome::unevaluable(
        "weighted:" + name + " is not declared in the group record's policy_blob.rubrics");
  }

  // Without a weights member the pointer is null and each member gets the default weight, which is
  // itself 0 when missing. Nobody then reaches the threshold, since it must be positive.
  const RubricWeighting weighting(rubric->find("weights"),
                                  json_number(rubric->find("default_weight")).value_or(0.0));
  // The total covers the eligible members, not just the signers, because threshold_fraction is a
  // share of what could have been signed.
  double total = 0;
  for (const ConsensusMember* member : counted.eligible) {
    total += weight_of(*member, weighting);
  }

  const std::optional<double> absolute = json_number(rubric->find("threshold"));
  const std::optional<double> fraction = json_number(rubric->find("threshold_fraction"));
  double threshold = 0;
  // A threshold that is not a JSON number reads as absent, so it does not clash with a valid
  // fraction. With a total of 6 and a fraction of 0.5 the threshold is 3, met by signers weighing
  // 2 and 1. Both numbers present, neither present, or a fraction outside 0 to 1 ends as
  // unevaluable.
  if (absolute && !fraction) {
    threshold = *absolute;
  } else if (fraction && !absolute && *fraction >= 0.0 && *fraction <= 1.0) {
    // A fraction of 0 still demands some positive weight.
    threshold = std::max(total * *fraction, std::numeric_limits<double>::min());
  } else {
    return ConsensusOutcome::unevaluable(
        "weighted:" + name + " must declare exactly one of threshold / threshold_fraction (0..=1)");
  }
  // Catches an absolute threshold of zero or below, and one that is infinite or not a number
  // because the number text or the total overflowed. Without it, a threshold of 0 would be met by
  // signers of no weight.
  if (!std::isfinite(threshold) || !(threshold > 0.0)) {
    return ConsensusOutcome::unevaluable("weighted:" + name + " threshold must be positive");
  }

  double signed_weight = 0;
  for (const ConsensusMember* member : counted.signed_members) {
    signed_weight += weight_of(*member, weighting);
  }
  if (signed_weight >= threshold) return ConsensusOutcome::met();
  return ConsensusOutcome::not_met("weighted:" + name + ": " + decimal_text(signed_weight) +
                                   " of " + decimal_text(threshold) + " weight");
}

ConsensusOutcome evaluate_custom(const ConsensusInput& input, const Counted& counted,
                                 std::string_view id) {
  const Value* custom = input.policy_blob ? input.policy_blob->find("custom") : nullptr;
  const Value* root = custom != nullptr && custom->is_object() ? custom->find(id) : nullptr;
  if (root == nullptr) {
    return ConsensusOutcome::unevaluable(
        "custom:" + std::string(id) + " is not declared in the group record's policy_blob.custom");
  }
  // The counts made for the outer form are handed down with the root node at depth 0, so role
  // nodes judge the same signers.
  return evaluate_custom_expression(input, counted.eligible.size(), counted.signed_members, *root,
                                    0);
}

// Step 4 of the evaluation: the form dispatched over members already counted.
ConsensusOutcome evaluate_form(const ConsensusInput& input, const Counted& counted) {
  const std::string_view form = input.consensus_protocol;
  const std::size_t eligible = counted.eligible.size();
  const std::size_t signed_count = counted.signed_members.size();

  if (form == "majority") {
    // Doubling avoids the rounding of a division: with 4 eligible members, 2 signers give 4 > 4,
    // which fails, and 3 signers pass.
    if (2 * signed_count > eligible) return ConsensusOutcome::met();
    return ConsensusOutcome::not_met("majority: " + count_text(signed_count) + " of " +
                                     count_text(eligible) + " signed, more than half needed");
  }
  if (form == "unanimous") {
    // Zero of zero cannot pass here, because evaluate_consensus_protocol has already turned away
    // an empty signer list.
    if (signed_count == eligible) return ConsensusOutcome::met();
    return ConsensusOutcome::not_met("unanimous: " + count_text(signed_count) + " of " +
                                     count_text(eligible) + " signed");
  }
  if (form == "founder_only") {
    // One founder among the counted signers is enough, however many founders there are.
    const bool founder_signed =
        std::any_of(counted.signed_members.begin(), counted.signed_members.end(),
                    [](const ConsensusMember* m) { return m->role && *m->role == "founder"; });
    if (founder_signed) return ConsensusOutcome::met();
    return ConsensusOutcome::not_met("founder_only: no signer is an active founder");
  }
  if (roster::is_reverse_quorum_governed(form)) {
    const std::optional<roster::ReverseQuorumPolicy> policy =
        roster::ReverseQuorumPolicy::parse(form);
    if (!policy) {
      return ConsensusOutcome::unevaluable("malformed reverse_quorum form " + std::string(form));
    }
    // A removal acts at once; the objection brake may reverse it later.
    if (input.removal) return ConsensusOutcome::met();
    // The declared M can raise the bar above a majority but not lower it. With 7 eligible members
    // the majority is 4, so M = 2 still needs 4 signatures, while M = 6 needs 6.
    const std::size_t required = std::max<std::size_t>(policy->m, eligible / 2 + 1);
    if (signed_count >= required) return ConsensusOutcome::met();
    return ConsensusOutcome::not_met("reverse_quorum addition: " + count_text(signed_count) +
                                     " of " + count_text(required) + " signatures");
  }
  if (form.starts_with(kQuorumPrefix)) {
    const std::optional<std::uint32_t> m = quorum_m(form);
    if (!m) return ConsensusOutcome::unevaluable("malformed quorum form " + std::string(form));
    // M is an absolute count and N is not compared with the eligible members: "quorum:2/3" needs 2
    // signatures even in a group of 9. An M of 0 still needs one.
    const std::size_t required = std::max<std::size_t>(*m, 1);
    if (signed_count >= required) return ConsensusOutcome::met();
    return ConsensusOutcome::not_met("quorum: " + count_text(signed_count) + " of " +
                                     count_text(required) + " signatures");
  }
  if (form.starts_with(kWeightedPrefix)) {
    return evaluate_weighted(input, counted, form.substr(kWeightedPrefix.size()));
  }
  if (form.starts_with(kCustomPrefix)) {
    return evaluate_custom(input, counted, form.substr(kCustomPrefix.size()));
  }
  return ConsensusOutcome::unevaluable(std::string(form) +
                                       " is not a canonical consensus_protocol form");
}

// The same input under another form text: eligibility and signers stay as they are.
ConsensusOutcome evaluate_as(const ConsensusInput& input, std::string_view form) {
  ConsensusInput sub = input;
  sub.consensus_protocol = form;
  return evaluate_consensus_protocol(sub);
}

}  // namespace

namespace {

// key_weight already answers 1.0 for any member, so weight_of returns there and does not go on to
// the role or the default.
class UnitWeighting final : public MemberWeighting {
 public:
  std::optional<double> key_weight(std::string_view) const override { return 1.0; }
  std::optional<double> role_weight(std::string_view) const override { return 1.0; }
  double default_weight() const override { return 1.0; }
};

}  // namespace

const MemberWeighting& unit_member_weight() noexcept {
  // Built on first use and shared by later calls, so callers may keep the reference while the
  // program runs.
  static const UnitWeighting unit;
  return unit;
}

std::optional<double> RubricWeighting::key_weight(std::string_view key_id) const {
  if (weights_ == nullptr) return std::nullopt;
  return finite_json_number(weights_->find(key_id));
}

std::optional<double> RubricWeighting::role_weight(std::string_view role) const {
  if (weights_ == nullptr) return std::nullopt;
  // Role weights live in the same weights object as key weights, told apart by the prefix: the
  // role founder is looked up as "role:founder".
  std::string role_key = "role:";
  role_key += role;
  return finite_json_number(weights_->find(role_key));
}

// The most specific weight wins: the member's own key, then its role, then the default. With
// weights {"k1": 1, "role:founder": 3}, the founder k1 weighs 1 and another founder weighs 3. An
// explicit weight of 0 counts as an answer and stops the search.
double weight_of(const ConsensusMember& member, const MemberWeighting& weighting) {
  if (const auto own = weighting.key_weight(member.key_id)) return *own;
  if (!member.role) return weighting.default_weight();
  return weighting.role_weight(*member.role).value_or(weighting.default_weight());
}

// Serves outside callers and, through evaluate_as, the simple nodes of a custom expression, so a
// form follows the same counting rules in both places. evaluate_form relies on the empty-signer
// exit below: a reverse-quorum removal is met without a further count and must have at least one
// eligible signer behind it.
ConsensusOutcome evaluate_consensus_protocol(const ConsensusInput& input) {
  const Counted counted = count_members(input);
  // Before the form is read: an unreadable form with no eligible signer is a shortfall.
  if (counted.signed_members.empty()) {
    return ConsensusOutcome::not_met("no signer is an eligible member (" +
                                     count_text(counted.eligible.size()) + " eligible under " +
                                     std::string(input.consensus_protocol) + ")");
  }
  return evaluate_form(input, counted);
}

// Evaluates one node and recurses only for any_of and all_of. Simple nodes are rewritten as
// protocol texts and recounted from input, while role nodes use signed_members directly, so
// signed_members and eligible_count must come from that same input.
ConsensusOutcome evaluate_custom_expression(const ConsensusInput& input, std::size_t eligible_count,
                                            std::span<const ConsensusMember* const> signed_members,
                                            const Value& node, std::size_t depth) {
  // The root is at depth 0 and a node at exactly the limit is still evaluated; only its children
  // are refused. This bounds the recursion on deeply nested policy data.
  if (depth > kMaxCustomExpressionDepth) {
    return ConsensusOutcome::unevaluable("custom expression nests deeper than " +
                                         count_text(kMaxCustomExpressionDepth));
  }
  // Requiring exactly one key also guarantees that begin() below points at an entry.
  if (!node.is_object() || node.as_object().size() != 1) {
    return ConsensusOutcome::unevaluable(
        "a custom expression node is an object with exactly one key");
  }
  const auto& [key, value] = *node.as_object().begin();

  if (key == "majority" || key == "unanimous") return evaluate_as(input, key);
  if (key == "founder") return evaluate_as(input, "founder_only");
  if (key == "weighted") {
    if (!value.is_string()) return ConsensusOutcome::unevaluable("weighted takes a rubric name");
    // The joined text is a temporary that lives until evaluate_as returns, which covers the whole
    // evaluation reading it through a view.
    return evaluate_as(input, std::string(kWeightedPrefix) + value.as_string());
  }
  if (key == "quorum") {
    const std::optional<std::uint64_t> m = absolute_integer(value);
    if (!m) return ConsensusOutcome::unevaluable("quorum takes an absolute integer M");
    // N only keeps the text well formed; an M beyond 32 bits makes it malformed.
    const std::uint64_t n = std::max<std::uint64_t>({*m, eligible_count, 1});
    // With M = 3 and 5 eligible members the text is "quorum:3/5". With M = 7 it becomes
    // "quorum:7/7", which parses and ends as not met, where "quorum:7/5" would be malformed and
    // end as unevaluable.
    return evaluate_as(input,
                       std::string(kQuorumPrefix) + std::to_string(*m) + "/" + std::to_string(n));
  }
  if (key == "role") {
    const Value* name = value.find("name");
    const Value* min = value.find("min");
    // A missing min and one that is not a plain integer both leave minimum empty and make the node
    // unevaluable; there is no default.
    const std::optional<std::uint64_t> minimum =
        min != nullptr ? absolute_integer(*min) : std::nullopt;
    if (name == nullptr || !name->is_string() || !minimum) {
      return ConsensusOutcome::unevaluable("role takes {\"name\": r, \"min\": M}");
    }
    const std::string& role = name->as_string();
    const std::size_t holders = static_cast<std::size_t>(
        std::count_if(signed_members.begin(), signed_members.end(),
                      [&](const ConsensusMember* m) { return m->role && *m->role == role; }));
    // A min of 0 still asks for one signer holding the role, so the node cannot pass without one.
    const std::uint64_t required = std::max<std::uint64_t>(*minimum, 1);
    if (holders >= required) return ConsensusOutcome::met();
    return ConsensusOutcome::not_met("role " + role + ": " + count_text(holders) + " of " +
                                     std::to_string(required) + " signatures");
  }
  if (key == "any_of" || key == "all_of") {
    if (!value.is_array() || value.as_array().empty()) {
      return ConsensusOutcome::unevaluable(key + " takes a non-empty array");
    }
    const bool any = key == "any_of";
    std::optional<ConsensusOutcome> last_not_met;
    for (const Value& child : value.as_array()) {
      ConsensusOutcome outcome =
          evaluate_custom_expression(input, eligible_count, signed_members, child, depth + 1);
      // Children are judged in order and the first deciding one ends the loop, so order can change
      // the result. In any_of, a met child before an unevaluable one gives met, while the reverse
      // order gives unevaluable. In all_of, a child that is not met hides an unevaluable one after
      // it.
      switch (outcome.kind) {
        case ConsensusOutcome::Kind::Met:
          if (any) return outcome;
          break;
        case ConsensusOutcome::Kind::Unevaluable:
          return outcome;
        case ConsensusOutcome::Kind::NotMet:
          if (!any) return outcome;
          last_not_met = std::move(outcome);
          break;
      }
    }
    // Reaching this point in any_of means that no child was met or unevaluable, and the array is
    // not empty, so last_not_met holds a value. The reason reported is that of the last child.
    return any ? *last_not_met : ConsensusOutcome::met();
  }
  return ConsensusOutcome::unevaluable("unknown custom expression node " + key);
}

// Judges the text alone. A weighted or custom name only has to be non-empty here, so a form can
// pass this check and still be unevaluable when the policy blob does not declare that name.
bool is_canonical_form(std::string_view protocol) {
  if (protocol == "founder_only" || protocol == "unanimous" || protocol == "majority") return true;
  if (roster::is_reverse_quorum_governed(protocol)) {
    return roster::ReverseQuorumPolicy::parse(protocol).has_value();
  }
  if (protocol.starts_with(kQuorumPrefix)) return quorum_m(protocol).has_value();
  if (protocol.starts_with(kWeightedPrefix)) return protocol.size() > kWeightedPrefix.size();
  if (protocol.starts_with(kCustomPrefix)) return protocol.size() > kCustomPrefix.size();
  return false;
}

// Gives the number of signatures for forms where a head count decides. founder_only, weighted and
// custom depend on who signs, so they yield nothing, as do malformed texts. The figures match
// evaluate_form only if roster_size is the eligible count, which for an infrastructure group can
// be smaller than the full roster.
std::optional<std::size_t> required_signatures(std::string_view protocol, std::size_t roster_size) {
  // A roster of 4 gives 3 and a roster of 5 also gives 3, the same bar as the doubled comparison
  // in evaluate_form.
  if (protocol == "majority") return roster_size / 2 + 1;
  // The floor of 1 mirrors the rule that a form is not met without a signer, even for an empty
  // roster.
  if (protocol == "unanimous") return std::max<std::size_t>(roster_size, 1);
  if (roster::is_reverse_quorum_governed(protocol)) {
    const std::optional<roster::ReverseQuorumPolicy> policy =
        roster::ReverseQuorumPolicy::parse(protocol);
    if (!policy) return std::nullopt;
    // This is the bar for an addition; evaluate_form lets a removal through before it computes
    // this number.
    return std::max<std::size_t>(policy->m, roster_size / 2 + 1);
  }
  if (const std::optional<std::uint32_t> m = quorum_m(protocol)) {
    return std::max<std::size_t>(*m, 1);
  }
  return std::nullopt;
}

}  // namespace fenra::federation::governance
