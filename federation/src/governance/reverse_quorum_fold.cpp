/*
 * Decides whether an action under a reverse-quorum policy stands, is still open to objection or is
 * reversed, from the objections, ballots and dismissals recorded against it.
 * resolve_reverse_quorum looks up the action and the group's terms; fold_reverse_quorum sorts the
 * records by dimension, finds the duty holders and accepts the dismissals with enough signers;
 * compute_reverse_quorum_fold then counts distinct objectors without touching the directory. Under
 * an escalation clause, escalation_of judges each objection not yet dismissed. Nothing is stored:
 * a call derives its answer afresh from the records, the roster and the given instant.
 */
#include "fenra/federation/governance/reverse_quorum_fold.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "admission/duty_holders.hpp"
#include "governance/roster_cosignature_count.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/governance/commons_rows.hpp"
#include "fenra/federation/marker_order.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/group_ref.hpp"
#include "fenra/records/roster_change.hpp"

namespace fenra::codecs {

// standing_word spells the same words by hand, so a new or renamed enumerator has to change in
// both places, or the two outputs drift apart. The next two tables pair with steward_word and
// outcome_word in the same way.
template <>
inline constexpr auto enum_words<federation::roster::ReverseQuorumStanding> =
    word_table<federation::roster::ReverseQuorumStanding>(
        "ReverseQuorumStanding", EnumForm::bare,
        {{federation::roster::ReverseQuorumStanding::not_governed, "not_governed"},
         {federation::roster::ReverseQuorumStanding::window_open, "window_open"},
         {federation::roster::ReverseQuorumStanding::stood, "stood"},
         {federation::roster::ReverseQuorumStanding::reversed, "reversed"}});

template <>
inline constexpr auto enum_words<federation::governance::StewardAnswer> =
    word_table<federation::governance::StewardAnswer>(
        "StewardAnswer", EnumForm::bare,
        {{federation::governance::StewardAnswer::not_adopted, "not_adopted"},
         {federation::governance::StewardAnswer::no_duty_holders, "no_duty_holders"},
         {federation::governance::StewardAnswer::awaiting, "awaiting"},
         {federation::governance::StewardAnswer::upheld, "upheld"},
         {federation::governance::StewardAnswer::overruled, "overruled"},
         {federation::governance::StewardAnswer::silent, "silent"}});

template <>
inline constexpr auto enum_words<federation::governance::EscalationOutcome> =
    word_table<federation::governance::EscalationOutcome>(
        "EscalationOutcome", EnumForm::bare,
        {{federation::governance::EscalationOutcome::not_escalated, "not_escalated"},
         {federation::governance::EscalationOutcome::unresolved, "unresolved"},
         {federation::governance::EscalationOutcome::upheld, "upheld"},
         {federation::governance::EscalationOutcome::dismissed, "dismissed"}});

// The function `required` declares a member of the record; the field of that name is the number of
// ballots that settles the roster vote.
template <>
inline constexpr auto fields<federation::governance::StewardEscalation> =
    table<federation::governance::StewardEscalation>(
        "StewardEscalation",
        required("objection_id", &federation::governance::StewardEscalation::objection_id),
        required("steward", &federation::governance::StewardEscalation::steward),
        required("outcome", &federation::governance::StewardEscalation::outcome),
        required("duty_holders", &federation::governance::StewardEscalation::duty_holders),
        required("steward_ruling_required",
                 &federation::governance::StewardEscalation::steward_ruling_required),
        required("respondents", &federation::governance::StewardEscalation::respondents),
        required("required", &federation::governance::StewardEscalation::required),
        required("uphold_ballots",
                 &federation::governance::StewardEscalation::uphold_ballots),
        required("overrule_ballots",
                 &federation::governance::StewardEscalation::overrule_ballots),
        required("counted_ballot_ids",
                 &federation::governance::StewardEscalation::counted_ballot_ids));

// policy and steward_deadline stay unset for an ungoverned action, and the deadline also under a
// policy with no escalation clause. The last two lists are filled only when the policy has that
// clause.
template <>
inline constexpr auto fields<federation::governance::ReverseQuorumFold> = table<
    federation::governance::ReverseQuorumFold>(
    "ReverseQuorumFold",
    required("standing", &federation::governance::ReverseQuorumFold::standing),
    optional_omitted("policy", &federation::governance::ReverseQuorumFold::policy),
    required("distinct_objectors",
             &federation::governance::ReverseQuorumFold::distinct_objectors),
    required("required", &federation::governance::ReverseQuorumFold::required),
    required("roster_size", &federation::governance::ReverseQuorumFold::roster_size),
    required("window_opens_at",
             &federation::governance::ReverseQuorumFold::window_opens_at),
    required("window_closes_at",
             &federation::governance::ReverseQuorumFold::window_closes_at),
    required("window_open", &federation::governance::ReverseQuorumFold::window_open),
    required("counted_objection_ids",
             &federation::governance::ReverseQuorumFold::counted_objection_ids),
    required("dismissed_objection_ids",
             &federation::governance::ReverseQuorumFold::dismissed_objection_ids),
    optional_omitted("steward_deadline",
                     &federation::governance::ReverseQuorumFold::steward_deadline),
    defaulted_omitted("escalation",
                      &federation::governance::ReverseQuorumFold::escalation),
    defaulted_omitted(
        "escalated_dismissed_objection_ids",
        &federation::governance::ReverseQuorumFold::escalated_dismissed_objection_ids));

}  // namespace fenra::codecs

namespace fenra::federation::governance {

namespace {

using records::Attestation;
using records::FederationError;

// The duty whose holders act as stewards when the caller of fold_reverse_quorum brings no list of
// holders.
constexpr std::string_view kModerateDuty = "moderate";

// The string member `key` of an object envelope; none for a non-object, an absent member or a
// non-string value. Records that carry a wrong shape are skipped, never refused.
const std::string* envelope_string(const Attestation& row, std::string_view key) {
  // The result points into the row's own envelope, so it must not be used once the row is moved
  // from or destroyed.
  const base::json::Value& envelope = row.attestation_envelope;
  if (!envelope.is_object()) return nullptr;
  const base::json::Value* member = envelope.as_object().find(key);
  if (member == nullptr || !member->is_string()) return nullptr;
  return &member->as_string();
}

bool envelope_string_is(const Attestation& row, std::string_view key, std::string_view expected) {
  const std::string* value = envelope_string(row, key);
  // An absent or non-string member matches nothing, not even an empty expected text.
  return value != nullptr && *value == expected;
}

bool is_objection_dimension(std::string_view dimension) {
  return dimension == kObjectionRaised || dimension == kObjectionUpheld ||
         dimension == kObjectionOverruled || dimension == kObjectionDismissed;
}

bool is_ballot(const Attestation& row) {
  const std::string* dimension = envelope_string(row, "dimension");
  return dimension != nullptr &&
         (*dimension == kObjectionUpheld || *dimension == kObjectionOverruled);
}

// False means an overruling ballot only for rows that already passed is_ballot; a row of any other
// kind gives false as well, so filter before calling.
bool upholds(const Attestation& ballot) {
  return envelope_string_is(ballot, "dimension", kObjectionUpheld);
}

bool within(base::Instant at, base::Instant from, base::Instant to) {
  // Both ends are included: an objection stamped at the exact closing instant counts, and the
  // window still reads as open at that instant.
  return from <= at && at <= to;
}

// Governing ballots: of each eligible voter, the last of their ballots in the order (asserted_at,
// overruling before upholding, attestation_id bytes). A voter may change their mind; between two
// ballots of one instant the upholding one governs.
std::map<std::string, const Attestation*> governing_ballots(
    const std::vector<const Attestation*>& ballots, const std::set<std::string>& voters,
    const std::optional<base::Instant>& deadline) {
  // Copied out of the set because the callee takes a span, which needs contiguous elements.
  const std::vector<std::string> attesters(voters.begin(), voters.end());
  return latest_statement_by_attester(ballots, attesters, deadline);
}

// Unsupported is the one directory error that the readers below turn into an empty or absent
// answer; any other is passed on to their caller.
bool unsupported(const FederationError& error) {
  return error.kind() == FederationError::Kind::Unsupported;
}

// Builds the envelope shared by objections, ballots and dismissals. `link` is the extra member
// that ties a ballot or a dismissal to one objection; an objection has none. The member names
// written here are the ones the fold looks up again, so the two sides must change together.
base::json::Value record_envelope(std::string_view dimension, records::RosteredCohort cohort,
                                  std::string_view cohort_key_id,
                                  std::string_view objects_to_attestation_id,
                                  std::optional<std::pair<std::string_view, std::string_view>> link,
                                  std::string_view grounds) {
  base::json::Object envelope;
  envelope.push_back("dimension", base::json::Value(dimension));
  envelope.push_back("cohort", base::json::Value(records::cohort_word(cohort)));
  envelope.push_back("cohort_key_id", base::json::Value(cohort_key_id));
  envelope.push_back("objects_to_attestation_id", base::json::Value(objects_to_attestation_id));
  if (link) envelope.push_back(std::string(link->first), base::json::Value(link->second));
  envelope.push_back("grounds", base::json::Value(grounds));
  return base::json::Value(std::move(envelope));
}

}  // namespace

std::string_view standing_word(ReverseQuorumStanding standing) noexcept {
  switch (standing) {
    case ReverseQuorumStanding::not_governed:
      return "not_governed";
    case ReverseQuorumStanding::window_open:
      return "window_open";
    case ReverseQuorumStanding::stood:
      return "stood";
    case ReverseQuorumStanding::reversed:
      return "reversed";
  }
  // Reached only for a value outside the enumerators. The switch has no default label, which lets
  // a compiler warn when a new enumerator is not handled.
  return "not_governed";
}

std::string_view steward_word(StewardAnswer answer) noexcept {
  switch (answer) {
    case StewardAnswer::not_adopted:
      return "not_adopted";
    case StewardAnswer::no_duty_holders:
      return "no_duty_holders";
    case StewardAnswer::awaiting:
      return "awaiting";
    case StewardAnswer::upheld:
      return "upheld";
    case StewardAnswer::overruled:
      return "overruled";
    case StewardAnswer::silent:
      return "silent";
  }
  return "not_adopted";
}

std::string_view outcome_word(EscalationOutcome outcome) noexcept {
  switch (outcome) {
    case EscalationOutcome::not_escalated:
      return "not_escalated";
    case EscalationOutcome::unresolved:
      return "unresolved";
    case EscalationOutcome::upheld:
      return "upheld";
    case EscalationOutcome::dismissed:
      return "dismissed";
  }
  return "not_escalated";
}

std::string reverse_quorum_fold_json(const ReverseQuorumFold& fold) {
  std::string out;
  codecs::detail::write_record(codecs::fields<ReverseQuorumFold>, fold, out);
  return out;
}

std::string steward_escalation_json(const StewardEscalation& escalation) {
  std::string out;
  codecs::detail::write_record(codecs::fields<StewardEscalation>, escalation, out);
  return out;
}

// Rebuilt from the parsed numbers, so two spellings that parse to the same policy give the same
// text. With m 2, n 5, a window of 86400 and an escalation of 3600 and 3, the prefix is followed
// by 2/5:86400+escalate:3600:3.
std::string canonical_policy_text(const ReverseQuorumPolicy& policy) {
  std::string text(roster::kReverseQuorumPrefix);
  text += std::to_string(policy.m);
  text += '/';
  text += std::to_string(policy.n);
  text += ':';
  text += std::to_string(policy.window_secs);
  if (policy.escalation) {
    text += "+escalate:";
    text += std::to_string(policy.escalation->a);
    text += ':';
    text += std::to_string(policy.escalation->b);
  }
  return text;
}

base::json::Value objection_envelope(records::RosteredCohort cohort, std::string_view cohort_key_id,
                                     std::string_view objects_to_attestation_id,
                                     std::string_view grounds) {
  return record_envelope(kObjectionRaised, cohort, cohort_key_id, objects_to_attestation_id,
                         std::nullopt, grounds);
}

// Both kinds of ballot carry the same members and differ only in dimension. escalation_of counts a
// ballot only if both the objection id and the action id match.
base::json::Value ballot_envelope(records::RosteredCohort cohort, std::string_view cohort_key_id,
                                  std::string_view objects_to_attestation_id,
                                  std::string_view ballot_on_objection_id, bool uphold,
                                  std::string_view grounds) {
  return record_envelope(
      uphold ? kObjectionUpheld : kObjectionOverruled, cohort, cohort_key_id,
      objects_to_attestation_id,
      std::pair{std::string_view("ballot_on_objection_id"), ballot_on_objection_id}, grounds);
}

// dismissal_threshold and compute_reverse_quorum_fold read the linked id back to learn which
// objection is to be set aside.
base::json::Value dismissal_envelope(records::RosteredCohort cohort, std::string_view cohort_key_id,
                                     std::string_view objects_to_attestation_id,
                                     std::string_view dismisses_objection_id,
                                     std::string_view grounds) {
  return record_envelope(
      kObjectionDismissed, cohort, cohort_key_id, objects_to_attestation_id,
      std::pair{std::string_view("dismisses_objection_id"), dismisses_objection_id}, grounds);
}

records::RosteredCohort rostered_cohort_or_refusal(std::string_view text) {
  if (const auto cohort = records::cohort_from_word(text)) return *cohort;
  // The text quoted and escaped: it is the caller's, whatever it holds.
  throw ReverseQuorumRefusal("resolve_reverse_quorum: " +
                             base::json::write_compact(base::json::Value(std::string(text))) +
                             " is not a rostered cohort (expected "
                             "self/family/community/affiliations)");
}

base::Instant saturating_add_secs(base::Instant at, std::uint64_t secs) noexcept {
  constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
  // The sum of a signed and an unsigned 64-bit number always fits in 128 bits. A result past the
  // last representable second is pinned to the latest instant, so a huge window closes at the end
  // of time instead of wrapping to a point before it opened. Otherwise the nanoseconds are kept:
  // 100 s and 5 ns plus 60 gives 160 s and 5 ns.
  const __int128 sum = static_cast<__int128>(at.seconds) + static_cast<__int128>(secs);
  if (sum > kLatest) return base::Instant{kLatest, 999'999'999};
  return base::Instant{static_cast<std::int64_t>(sum), at.nanos};
}

// How many signers a dismissal needs. An objector who dismisses their own objection needs one;
// anyone else needs the larger of m and a strict majority of the roster. A dismissal that names no
// objection, or one not among the candidates, falls under the higher demand.
std::uint64_t dismissal_threshold(const Attestation& dismissal,
                                  const std::vector<Attestation>& objection_candidates,
                                  std::uint64_t roster_size, std::uint32_t m) {
  if (const std::string* target = envelope_string(dismissal, "dismisses_objection_id")) {
    for (const Attestation& candidate : objection_candidates) {
      if (candidate.attestation_id == *target &&
          candidate.attesting_key_id == dismissal.attesting_key_id) {
        return 1;
      }
    }
  }
  // A roster of 10 with m 2 gives max(2, 6) = 6; a roster of 3 with m 3 gives max(3, 2) = 3.
  return std::max<std::uint64_t>(m, roster_size / 2 + 1);
}

// Judges one objection in two stages: a ruling by the stewards up to a deadline and, where that
// leaves the matter open, a vote of the roster. The caller has already checked that the objection
// targets this action and was raised in its window. The roster's ballots are tallied whatever the
// stewards did, so the record can show votes that do not decide yet.
StewardEscalation escalation_of(const Attestation& objection, const ObjectedAction& action,
                                const std::vector<Attestation>& ballots,
                                const std::vector<std::string>& roster,
                                const std::vector<std::string>& duty_holders,
                                const ReverseQuorumPolicy& policy, base::Instant now) {
  StewardEscalation out;
  out.objection_id = objection.attestation_id;

  // The duty holders are a set: a holder listed twice is one steward.
  std::set<std::string> stewards;
  for (const std::string& holder : duty_holders) {
    // Neither the action's author nor the objector rules as a steward, so the steward count can
    // differ between two objections to one action. With holders A, B and C, an action by an
    // outsider and an objection by B, two stewards remain.
    if (holder == action.author || holder == objection.attesting_key_id) continue;
    stewards.insert(holder);
  }
  const std::uint64_t d = stewards.size();
  out.duty_holders = d;
  // A strict majority, the same bound as the `> d / 2` tests below: 3 stewards need 2, 4 need 3.
  // With no stewards it reads 1, which cannot be reached.
  out.steward_ruling_required = d / 2 + 1;

  // Pointers into the caller's `ballots`. A ballot stamped before the action or after `now` is
  // left out, so the same records can give a different answer for a later `now`.
  std::vector<const Attestation*> on_objection;
  for (const Attestation& ballot : ballots) {
    if (!is_ballot(ballot)) continue;
    if (!envelope_string_is(ballot, "ballot_on_objection_id", objection.attestation_id)) continue;
    if (!envelope_string_is(ballot, "objects_to_attestation_id", action.id)) continue;
    if (!within(ballot.asserted_at, action.asserted_at, now)) continue;
    on_objection.push_back(&ballot);
  }

  if (policy.escalation) {
    // Runs from the close of the window, not from the objection, so all objections to one action
    // share a deadline. An action at 1000 with a window of 600 and an `a` of 300 gives 1900, the
    // value the fold reports as steward_deadline.
    const base::Instant deadline = saturating_add_secs(
        saturating_add_secs(action.asserted_at, policy.window_secs), policy.escalation->a);
    std::uint64_t uphold = 0;
    std::uint64_t overrule = 0;
    // Only ballots stamped up to the deadline are considered, so a steward who changes their mind
    // later does not alter the ruling.
    for (const auto& [voter, ballot] : governing_ballots(on_objection, stewards, deadline)) {
      (upholds(*ballot) ? uphold : overrule) += 1;
    }
    // Tested before the deadline, so a majority settles the ruling early: with 3 stewards, 2
    // upholding ballots are enough at once. Each steward has one governing ballot, so the two
    // sides cannot both pass half.
    if (uphold > d / 2) {
      out.steward = StewardAnswer::upheld;
    } else if (overrule > d / 2) {
      out.steward = StewardAnswer::overruled;
    } else if (now < deadline) {
      // At the deadline instant itself the wait is over, though a ballot stamped at that instant
      // still counts. An empty steward set waits as well and is reported as no_duty_holders only
      // from the deadline on.
      out.steward = StewardAnswer::awaiting;
    } else if (d == 0) {
      out.steward = StewardAnswer::no_duty_holders;
    } else {
      out.steward = StewardAnswer::silent;
    }
  }

  // The whole roster but the action's author votes at escalation; the objector may.
  std::set<std::string> voters(roster.begin(), roster.end());
  voters.erase(std::string(action.author));
  // No deadline applies here. Ballots cast while the stewards were still ruling count, and the
  // ballot of a steward who is also on the roster can serve in both tallies.
  for (const auto& [voter, ballot] : governing_ballots(on_objection, voters, std::nullopt)) {
    ++out.respondents;
    (upholds(*ballot) ? out.uphold_ballots : out.overrule_ballots) += 1;
    out.counted_ballot_ids.push_back(ballot->attestation_id);
  }
  std::sort(out.counted_ballot_ids.begin(), out.counted_ballot_ids.end());

  // 3 is the absolute floor no policy text lowers; the last term gives a ballot weight only in
  // proportion to how many others answered.
  const std::uint64_t floor = policy.escalation ? policy.escalation->b : 0;
  // With an escalation floor of 4, m 2 and 9 respondents this is max(3, 4, 2, 5) = 5.
  out.required =
      std::max({std::uint64_t{3}, floor, std::uint64_t{policy.m}, out.respondents / 2 + 1});

  // An upheld or still awaited ruling keeps the roster's vote from deciding. An overruling by the
  // stewards does not dismiss the objection by itself; it only opens that vote.
  const bool open = out.steward == StewardAnswer::no_duty_holders ||
                    out.steward == StewardAnswer::overruled || out.steward == StewardAnswer::silent;
  if (!open) {
    out.outcome = EscalationOutcome::not_escalated;
  } else if (out.uphold_ballots >= out.required) {
    // The order of these two tests does not matter: `required` exceeds half of the respondents, so
    // both sides cannot reach it. Of the outcomes, only dismissed takes the objection out of the
    // count; an unresolved one goes on counting.
    out.outcome = EscalationOutcome::upheld;
  } else if (out.overrule_ballots >= out.required) {
    out.outcome = EscalationOutcome::dismissed;
  } else {
    out.outcome = EscalationOutcome::unresolved;
  }
  return out;
}

// Counting only, over what the caller gathered. A candidate passes through the tests in order:
// kind, target, roster membership, window, accepted dismissal, escalation, and last a count of one
// per objector.
ReverseQuorumFold compute_reverse_quorum_fold(const ReverseQuorumFoldInput& input) {
  ReverseQuorumFold fold;
  fold.roster_size = input.roster.size();
  fold.window_opens_at = input.action.asserted_at;
  // With no policy there is nothing to count: the window closes at the instant it opens and the
  // lists stay empty.
  if (!input.policy) {
    fold.standing = ReverseQuorumStanding::not_governed;
    fold.window_closes_at = input.action.asserted_at;
    return fold;
  }
  const ReverseQuorumPolicy& policy = *input.policy;
  fold.policy = canonical_policy_text(policy);
  fold.window_closes_at = saturating_add_secs(fold.window_opens_at, policy.window_secs);
  // Capped at the roster size so that a small group can still reverse an action: m 3 over 2
  // members asks for 2. An empty roster is treated as size 1, because a demand of 0 would be met
  // by no objectors at all and read as reversed.
  fold.required = std::min<std::uint64_t>(policy.m, std::max<std::uint64_t>(fold.roster_size, 1));
  if (policy.escalation) {
    fold.steward_deadline = saturating_add_secs(fold.window_closes_at, policy.escalation->a);
  }

  std::set<std::string, std::less<>> dismissed;
  for (const Attestation& dismissal : input.accepted_dismissals) {
    if (const std::string* id = envelope_string(dismissal, "dismisses_objection_id")) {
      dismissed.insert(*id);
    }
  }

  const std::set<std::string, std::less<>> roster(input.roster.begin(), input.roster.end());
  std::set<std::string, std::less<>> objectors;
  for (const Attestation& candidate : input.objection_candidates) {
    if (!envelope_string_is(candidate, "dimension", kObjectionRaised)) continue;
    if (!envelope_string_is(candidate, "objects_to_attestation_id", input.action.id)) continue;
    // Membership is judged by the roster passed in, so an objector missing from it does not count,
    // whatever their standing was when they objected.
    if (!roster.contains(candidate.attesting_key_id)) continue;
    if (!within(candidate.asserted_at, fold.window_opens_at, fold.window_closes_at)) continue;

    // A dismissed objection is listed but gets no escalation record. It does not use up its
    // objector either: another objection by the same key that is not dismissed still counts.
    if (dismissed.contains(candidate.attestation_id)) {
      fold.dismissed_objection_ids.push_back(candidate.attestation_id);
      continue;
    }
    if (policy.escalation) {
      StewardEscalation record = escalation_of(candidate, input.action, input.ballots, input.roster,
                                               input.duty_holders, policy, input.now);
      // Read before the record is moved into the fold, since a moved-from record should not be
      // consulted.
      const bool escalation_dismissed = record.outcome == EscalationOutcome::dismissed;
      fold.escalation.push_back(std::move(record));
      if (escalation_dismissed) {
        fold.escalated_dismissed_objection_ids.push_back(candidate.attestation_id);
        continue;
      }
    }
    // The first objection met of each objector is the one listed.
    if (objectors.insert(candidate.attesting_key_id).second) {
      fold.counted_objection_ids.push_back(candidate.attestation_id);
    }
  }
  fold.distinct_objectors = objectors.size();

  fold.window_open = within(input.now, fold.window_opens_at, fold.window_closes_at);
  // Reversal is tested first, so it takes hold as soon as enough members object, even while the
  // window is open. With m 2 in a roster of 5, the second distinct objector reverses the action at
  // once.
  if (fold.distinct_objectors >= fold.required) {
    fold.standing = ReverseQuorumStanding::reversed;
  } else if (fold.window_open) {
    fold.standing = ReverseQuorumStanding::window_open;
  } else {
    fold.standing = ReverseQuorumStanding::stood;
  }

  // Ordered by id, so the lists do not follow the order in which the directory returned the
  // records.
  std::sort(fold.counted_objection_ids.begin(), fold.counted_objection_ids.end());
  std::sort(fold.dismissed_objection_ids.begin(), fold.dismissed_objection_ids.end());
  std::sort(fold.escalated_dismissed_objection_ids.begin(),
            fold.escalated_dismissed_objection_ids.end());
  std::stable_sort(fold.escalation.begin(), fold.escalation.end(),
                   [](const StewardEscalation& a, const StewardEscalation& b) {
                     return a.objection_id < b.objection_id;
                   });
  return fold;
}

// Records are sought under the key of the action's author and then narrowed by dimension and
// action id, so one the directory does not list under that key plays no part in the fold.
std::vector<Attestation> list_objection_records(const FederationDirectory& directory,
                                                std::string_view action_author,
                                                std::string_view action_id) {
  std::vector<Attestation> listed;
  try {
    listed = directory.list_attestations_for(action_author);
  } catch (const FederationError& error) {
    // A directory that cannot list attestations yields no records, and the action is then folded
    // as if nobody had objected.
    if (!unsupported(error)) throw;
    return {};
  }
  std::vector<Attestation> kept;
  for (Attestation& row : listed) {
    const std::string* dimension = envelope_string(row, "dimension");
    if (dimension == nullptr || !is_objection_dimension(*dimension)) continue;
    if (!envelope_string_is(row, "objects_to_attestation_id", action_id)) continue;
    kept.push_back(std::move(row));
  }
  return kept;
}

// None means that the group was not found or that the directory does not support the lookup. Terms
// without a policy mean that the group exists but its protocol text is absent or not read as a
// reverse quorum.
std::optional<ReverseQuorumTerms> reverse_quorum_terms(const FederationDirectory& directory,
                                                       records::RosteredCohort cohort,
                                                       std::string_view cohort_key_id) {
  std::optional<records::GroupRef> group;
  try {
    group = directory.lookup_group(cohort, cohort_key_id);
  } catch (const FederationError& error) {
    if (!unsupported(error)) throw;
    return std::nullopt;
  }
  if (!group) return std::nullopt;

  ReverseQuorumTerms terms;
  if (group->consensus_protocol) {
    terms.policy = ReverseQuorumPolicy::parse(*group->consensus_protocol);
  }
  try {
    for (records::RosterMember& member : directory.active_members(cohort, cohort_key_id)) {
      terms.roster.push_back(std::move(member.key_id));
    }
  } catch (const FederationError& error) {
    if (!unsupported(error)) throw;
    // The policy survives even when the roster cannot be read. With an empty roster no objector
    // can count, so the action is still governed but cannot be reversed.
    terms.roster.clear();
  }
  return terms;
}

// Collects the inputs of compute_reverse_quorum_fold. The policy and roster are taken as given;
// the records, the duty holders if none were passed, and the signers of each dismissal are looked
// up here.
ReverseQuorumFold fold_reverse_quorum(const FederationDirectory& directory,
                                      const std::optional<ReverseQuorumPolicy>& policy,
                                      const std::vector<std::string>& roster,
                                      const std::optional<std::vector<std::string>>& duty_holders,
                                      const ObjectedAction& action, records::RosteredCohort cohort,
                                      std::string_view cohort_key_id, base::Instant now,
                                      const DutyHoldersForCommunity& duty_walk) {
  std::vector<Attestation> ballots;
  std::vector<Attestation> dismissals;
  std::vector<Attestation> candidates;
  for (Attestation& row : list_objection_records(directory, action.author, action.id)) {
    // Points into `row`, so it is read only in the conditions, before a branch moves the row away.
    const std::string* dimension = envelope_string(row, "dimension");
    if (dimension != nullptr &&
        (*dimension == kObjectionUpheld || *dimension == kObjectionOverruled)) {
      ballots.push_back(std::move(row));
    } else if (dimension != nullptr && *dimension == kObjectionDismissed) {
      dismissals.push_back(std::move(row));
    } else {
      // list_objection_records lets four dimensions through, so what is left here is a raised
      // objection.
      candidates.push_back(std::move(row));
    }
  }

  std::vector<std::string> holders;
  // A list passed in is final, even when empty. Without one, the walk runs only for a policy that
  // escalates in a community or affiliations cohort. A family or self cohort then has no stewards,
  // and once the deadline has passed its objections go straight to the roster's vote.
  if (duty_holders) {
    holders = *duty_holders;
  } else if (policy && policy->escalation &&
             (cohort == records::RosteredCohort::community ||
              cohort == records::RosteredCohort::affiliations)) {
    // A walk supplied by the caller replaces the one over the directory.
    if (duty_walk) {
      holders = duty_walk(cohort_key_id, kModerateDuty);
    } else {
      const std::set<std::string> walked =
          admission::duty_holders_for_community(directory, cohort_key_id, kModerateDuty);
      holders.assign(walked.begin(), walked.end());
    }
  }

  // Re-derived on every read against the roster of now: a dismissal that stops clearing a grown
  // roster stops suppressing, and the protection it removed comes back.
  std::vector<Attestation> accepted;
  if (policy) {
    for (Attestation& dismissal : dismissals) {
      // With m 2, a dismissal by someone other than the objector needs 3 signers in a roster of 5.
      // When the roster grows to 6 the demand becomes 4, and the same 3 signatures no longer
      // suffice.
      const std::uint64_t threshold =
          dismissal_threshold(dismissal, candidates, roster.size(), policy->m);
      const SignerSet signers =
          count_roster_signers(directory, dismissal, attestation_signers(dismissal), roster);
      if (signers.size() >= threshold) accepted.push_back(std::move(dismissal));
    }
  }

  return compute_reverse_quorum_fold(ReverseQuorumFoldInput{
      .policy = policy,
      .action = action,
      .objection_candidates = candidates,
      .accepted_dismissals = accepted,
      .ballots = ballots,
      .roster = roster,
      .duty_holders = holders,
      .now = now,
  });
}

ReverseQuorumFold fold_reverse_quorum(const FederationDirectory& directory,
                                      const roster::ReverseQuorumQuestion& question,
                                      const DutyHoldersForCommunity& duty_walk) {
  // Static so that `policy` has an object to refer to when the question carries a null pointer. A
  // null pointer and an empty optional both mean ungoverned.
  static const std::optional<ReverseQuorumPolicy> kNoPolicy;
  const std::optional<ReverseQuorumPolicy>& policy =
      question.policy != nullptr ? *question.policy : kNoPolicy;
  return fold_reverse_quorum(
      directory, policy, question.roster_key_ids, question.duty_holders,
      ObjectedAction{question.actor_key_id, question.action_id, question.action_at},
      question.cohort, question.group_key_id, question.now, duty_walk);
}

ReverseQuorumFold resolve_reverse_quorum(const FederationDirectory& directory,
                                         records::RosteredCohort cohort,
                                         std::string_view cohort_key_id,
                                         std::string_view action_attestation_id, base::Instant now,
                                         const DutyHoldersForCommunity& duty_walk) {
  // The author, id and instant that drive the fold are taken from the held attestation, as the
  // caller gives only an id. Without the record there is no window to compute, hence the refusal.
  const std::optional<Attestation> action = directory.get_attestation(action_attestation_id);
  if (!action) {
    throw ReverseQuorumRefusal("resolve_reverse_quorum: this node holds no attestation " +
                               base::json::write_compact(
                                   base::json::Value(std::string(action_attestation_id))) +
                               " — cannot fold a brake over an action it has never seen");
  }
  std::optional<ReverseQuorumTerms> terms = reverse_quorum_terms(directory, cohort, cohort_key_id);
  // An unknown group is not refused: the empty terms carry no policy, so the fold comes back as
  // not_governed.
  if (!terms) terms.emplace();
  return fold_reverse_quorum(
      directory, terms->policy, terms->roster, std::nullopt,
      ObjectedAction{action->attesting_key_id, action->attestation_id, action->asserted_at}, cohort,
      cohort_key_id, now, duty_walk);
}

// Reads from an action's envelope which group it belongs to. None is returned if either member is
// absent or not a string, if the key is empty, or if the word names no cohort in the list below;
// self is not in that list.
std::optional<std::pair<records::RosteredCohort, std::string>> action_cohort(
    const Attestation& action) {
  const std::string* cohort = envelope_string(action, "cohort");
  const std::string* key = envelope_string(action, "cohort_key_id");
  if (cohort == nullptr || key == nullptr || key->empty()) return std::nullopt;
  for (const records::RosteredCohort kind : {records::RosteredCohort::family,
                                             records::RosteredCohort::community,
                                             records::RosteredCohort::affiliations}) {
    if (*cohort == records::cohort_word(kind)) return std::pair(kind, *key);
  }
  return std::nullopt;
}

// Keeps one statement per eligible attester, the last in marker order. An attester with no
// statement left has no entry, and the pointers are the caller's own. Statements at 10 and 20 with
// a cutoff of 15 leave the one at 10; without a cutoff the one at 20 remains.
std::map<std::string, const Attestation*> latest_statement_by_attester(
    std::span<const Attestation* const> statements, std::span<const std::string> attesters,
    const std::optional<base::Instant>& cutoff) {
  std::map<std::string, const Attestation*> latest;
  if (statements.empty() || attesters.empty()) return latest;
  const std::set<std::string_view> eligible(attesters.begin(), attesters.end());
  std::vector<const Attestation*> kept;
  for (const Attestation* statement : statements) {
    if (!eligible.contains(statement->attesting_key_id)) continue;
    // The cutoff is inclusive: a statement stamped exactly at it is kept.
    if (cutoff && statement->asserted_at > *cutoff) continue;
    kept.push_back(statement);
  }
  sort_by_marker_order(kept, kObjectionUpheld);
  // Assignment overwrites, so the last statement in the sorted order wins. Inserting without
  // overwriting would keep the earliest instead.
  for (const Attestation* statement : kept) latest[statement->attesting_key_id] = statement;
  return latest;
}

}  // namespace fenra::federation::governance
