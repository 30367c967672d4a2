/*
 * Resolves a community key into one flat record of its founders, members, policy settings and, for
 * infrastructure communities, liveness and witness state. For those communities the stored row is
 * first replaced by the head of the chain that the liveness check returns, so roster, founders and
 * policy are all read from that same version. The lineage judgement is reported beside them and
 * does not decide whether the community resolves. A separate function renders the record as JSON.
 */
#include "fenra/federation/lineage/community_resolution.hpp"

#include <algorithm>
#include <utility>

#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/lineage/lineage_head.hpp"
#include "fenra/federation/lineage/witness_config.hpp"
#include "fenra/federation/roster/active_rosters.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::lineage {

using base::json::Array;
using base::json::Object;
using base::json::Value;

namespace {

// Cadences beyond this many seconds leave the silence unmeasured.
constexpr std::uint64_t kLongestCadenceSecs = 9'223'372'036'854'775ull;

// The result points into the community's policy blob, so the community has to stay alive and
// unchanged while it is used. No policy, a non-object policy and an absent name all give null.
const Value* policy_member(const records::Community& community, std::string_view name) {
  const auto& policy = community.policy_blob;
  if (!policy || !policy->is_object()) return nullptr;
  return policy->find(name);
}

Value strings_value(const std::vector<std::string>& texts) {
  Array out;
  for (const std::string& text : texts) out.emplace_back(text);
  return Value(std::move(out));
}

// `latest` + `cadence` seconds when it is an instant the lineage code represents.
std::optional<base::Instant> plus_secs(base::Instant latest, std::uint64_t cadence) {
  // The latest representable second, +262142-12-31T23:59:59 (as the acceptance window uses).
  constexpr std::int64_t kLatestSeconds = 8'210'266'876'799;
  // Loses nothing because the caller has already limited the cadence to kLongestCadenceSecs, which
  // fits a signed 64-bit integer.
  const auto step = static_cast<std::int64_t>(cadence);
  // Subtracting from the limit instead of adding to `latest` keeps the test itself from
  // overflowing. With a cadence of 3600 the limit is 8210266873199, so a `latest` of 1000 passes
  // and yields 4600.
  if (latest.seconds > kLatestSeconds - step) return std::nullopt;
  return base::Instant{latest.seconds + step, latest.nanos};
}

}  // namespace

Value resolved_community_value(const ResolvedCommunity& r) {
  Object out;
  out.push_back("community_key_id", Value(r.community_key_id));
  out.push_back("founders", strings_value(r.founders));
  out.push_back("members", strings_value(r.members));
  // An absent subkind is written as null, whereas the equivocation and the silence instant further
  // down are left out altogether when unset.
  out.push_back("cohort_subkind", r.cohort_subkind ? Value(*r.cohort_subkind) : Value());
  out.push_back("consensus_protocol", Value(r.consensus_protocol));
  out.push_back("consensus_protocol_entrenched", Value(r.consensus_protocol_entrenched));
  out.push_back("live", Value(r.live));
  out.push_back("witnessed", Value(r.witnessed));
  out.push_back("unwitnessed_tail", Value(r.unwitnessed_tail));
  if (r.equivocation) out.push_back("equivocation", equivocation_value(*r.equivocation));
  if (r.witness_silent_since)
    out.push_back("witness_silent_since", Value(base::format_rfc3339(*r.witness_silent_since)));
  return Value(std::move(out));
}

std::optional<ResolvedCommunity> resolve_community(const FederationDirectory& directory,
                                                   std::string_view community_key_id) {
  return resolve_community_at(directory, community_key_id, base::Instant::now());
}

std::optional<ResolvedCommunity> resolve_community_at(const FederationDirectory& directory,
                                                      std::string_view community_key_id,
                                                      base::Instant now) {
  std::optional<records::Community> stored = directory.lookup_community(community_key_id);
  if (!stored) return std::nullopt;
  // Has to be read before the stored row is moved into `version`.
  const bool infrastructure = founders::is_infrastructure_community(*stored);

  ResolvedCommunity resolved;
  records::Community version = std::move(*stored);
  std::optional<LineageJudgement> judgement;
  if (infrastructure) {
    const records::CommunityStanding standing =
        standing::check_community_liveness(directory, community_key_id, now);
    // Points into `standing`, which must therefore live until the head has been copied into
    // `version`.
    const records::SignedCommunity* head = nullptr;
    if (const auto* rooted = std::get_if<records::community_standing::Rooted>(&standing))
      head = &rooted->chain;
    else if (const auto* ineligible = std::get_if<records::community_standing::Unrooted>(&standing))
      head = &ineligible->chain;
    // Just the rooted and unrooted standings carry a chain. Other standings resolve to nothing,
    // which a caller cannot tell apart from an unknown key.
    if (head == nullptr) return std::nullopt;
    // An unrooted chain is still resolved; liveness is computed separately and only recorded in
    // the result.
    resolved.live = chain_is_live(directory, *head, now);
    version = head->community;
    if (std::optional<LineageHeadView> view = lineage_head(directory, community_key_id, now))
      judgement = std::move(view->community);
  }

  const std::vector<records::RosterMember> roster =
      roster::community_active_roster(directory, version);
  if (infrastructure) {
    const records::SignedCommunity as_version{version};
    resolved.founders = founders::founder_key_ids(as_version);
    // Founders come from the version itself, not from roster roles, and the members are the rest
    // of the roster. Founders {A} with roster {A, B} give members {B}, and a founder absent from
    // the roster is still listed.
    for (const records::RosterMember& entry : roster) {
      if (std::find(resolved.founders.begin(), resolved.founders.end(), entry.key_id) ==
          resolved.founders.end())
        resolved.members.push_back(entry.key_id);
    }
  } else {
    // Here the role decides: an entry with a role other than "founder" is listed as a member.
    for (const records::RosterMember& entry : roster) {
      (entry.role == "founder" ? resolved.founders : resolved.members).push_back(entry.key_id);
    }
  }

  resolved.community_key_id = version.community_key_id;
  if (const Value* subkind = policy_member(version, "cohort_subkind");
      subkind != nullptr && subkind->is_string())
    resolved.cohort_subkind = subkind->as_string();
  resolved.consensus_protocol = version.consensus_protocol;
  const Value* entrenched = policy_member(version, "consensus_protocol_entrenched");
  // A missing or non-boolean policy entry reads as false.
  resolved.consensus_protocol_entrenched =
      entrenched != nullptr && entrenched->is_bool() && entrenched->as_bool();

  if (judgement) {
    resolved.witnessed = judgement->judged.has_value();
    resolved.unwitnessed_tail = judgement->unwitnessed_tail;
    resolved.equivocation = judgement->equivocation;
    const std::optional<WitnessConfig> config = resolve_witness_config(directory, community_key_id);
    // Silence is measured from an existing cosign, so a lineage without one reports no silence
    // whatever its cadence.
    if (config && config->witness_cadence_secs &&
        *config->witness_cadence_secs <= kLongestCadenceSecs && judgement->latest_cosign_at) {
      const std::optional<base::Instant> due =
          plus_secs(*judgement->latest_cosign_at, *config->witness_cadence_secs);
      // The reported instant is the last cosign, not the moment it became overdue. With a cadence
      // of 3600 and a last cosign at 12:00, 13:00 is still on time, while 13:01 reports silence
      // since 12:00.
      if (due && *due < now) resolved.witness_silent_since = judgement->latest_cosign_at;
    }
  }
  return resolved;
}

}  // namespace fenra::federation::lineage
