/*
 * Answers, for a root key, which head this node holds and which head has enough independent
 * witnesses. A community goes through the judgement of its whole version chain, while a family
 * consists of a single row and has its witnesses counted here. Both paths fill the same view,
 * which also carries the quorum, the latest cosign and any roster lag. The remaining functions
 * turn that view into JSON. A key that is neither a community chain nor a family gives no view.
 */
#include "fenra/federation/lineage/lineage_head.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "fenra/base/json/writer.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/lineage/signed_chain.hpp"
#include "fenra/federation/lineage/witness_config.hpp"
#include "fenra/federation/lineage/witness_cosigns.hpp"

namespace fenra::federation::lineage {

using base::json::Array;
using base::json::Object;
using base::json::Value;

namespace {

HeadPair head_of(const records::SignedCommunity& version) {
  return {founders::community_persist_row_hash(version.community),
          founders::version_effective_at(version)};
}

// A head is written as the two-element array of digest and instant, and a missing head as null.
Value head_value(const std::optional<HeadPair>& head) {
  if (!head) return Value();
  Array pair;
  pair.emplace_back(head->digest);
  pair.emplace_back(base::format_rfc3339(head->at));
  return Value(std::move(pair));
}

Value strings_value(const std::vector<std::string>& texts) {
  Array out;
  for (const std::string& text : texts) out.emplace_back(text);
  return Value(std::move(out));
}

Value roster_lag_value(const roster::RosterLag& lag) {
  Object out;
  out.push_back("token", Value(lag.token));
  out.push_back("head_digest", Value(lag.head_digest));
  out.push_back("uncovered_keys", strings_value(lag.uncovered_keys));
  out.push_back("uncovered_decisions", strings_value(lag.uncovered_decisions));
  out.push_back("since", Value(base::format_rfc3339(lag.since)));
  out.push_back("cadence_secs", Value(lag.cadence_secs));
  return Value(std::move(out));
}

}  // namespace

std::optional<LineageHeadView> lineage_head(const FederationDirectory& directory,
                                            std::string_view root_key_id, base::Instant now) {
  LineageHeadView view;
  const std::optional<WitnessConfig> config = resolve_witness_config(directory, root_key_id);
  // A missing configuration, a missing quorum and a quorum of zero all end up as 0, which callers
  // read as witnessed mode off.
  view.quorum = config && config->witness_quorum ? *config->witness_quorum : 0;

  if (const std::optional<records::SignedCommunity> chain =
          load_signed_community_chain(directory, root_key_id)) {
    const std::vector<records::SignedCommunity> versions = founders::chain_versions(*chain);
    // Versions are ordered oldest first, so the last one is the held head.
    if (!versions.empty()) view.held_head = head_of(versions.back());
    LineageJudgement judgement = judge_lineage(directory, versions, now);
    // The judged value is an index into the very vector passed to judge_lineage, so both uses need
    // the same unmodified `versions`.
    if (judgement.judged) view.witnessed_head = head_of(versions.at(*judgement.judged));
    // Copied out before the judgement is moved into the view on the next line.
    view.latest_cosign_at = judgement.latest_cosign_at;
    view.community = std::move(judgement);
    view.roster_lag = roster::lineage_roster_lag(directory, root_key_id, now);
    return view;
  }

  const std::optional<records::Family> family = directory.lookup_family(root_key_id);
  if (!family) return std::nullopt;
  // A family lineage is its current row alone.
  const HeadPair head{family->persist_row_hash, family->founded_at};
  const std::vector<VerifiedCosign> cosigns = verified_cosigns(
      directory, lineage_cosigns_or_none(directory, root_key_id), {{head.digest, head.at}});
  std::vector<std::string> member_keys;
  for (const records::FamilyMember& member : family->members) member_keys.push_back(member.key_id);
  // Members of any role are excluded from witnessing, and they are compared as principals so that
  // a member's second key does not count either.
  const std::set<std::string> members = principals_of(directory, member_keys);
  // Without this guard a quorum of 0 would be met by no witnesses at all and the head would be
  // reported as witnessed.
  if (view.quorum > 0) {
    std::vector<std::string> witnesses = witnesses_on_digest(cosigns, head.digest, members);
    std::sort(witnesses.begin(), witnesses.end());
    // Each witness counts once. The sorted list W1, W1, W2 shrinks to two entries, which meets a
    // quorum of 2 but not of 3.
    witnesses.erase(std::unique(witnesses.begin(), witnesses.end()), witnesses.end());
    if (witnesses.size() >= view.quorum) view.witnessed_head = head;
  }
  view.held_head = head;
  // Takes the latest signing time over all verified cosigns, including those by members that did
  // not count towards the quorum.
  for (const VerifiedCosign& cosign : cosigns) {
    if (!view.latest_cosign_at || *view.latest_cosign_at < cosign.signed_at)
      view.latest_cosign_at = cosign.signed_at;
  }
  view.roster_lag = roster::lineage_roster_lag(directory, root_key_id, now);
  return view;
}

Value lineage_head_value(const LineageHeadView& view) {
  Object out;
  out.push_back("witnessed_head", head_value(view.witnessed_head));
  out.push_back("held_head", head_value(view.held_head));
  out.push_back("quorum", Value(static_cast<std::uint64_t>(view.quorum)));
  out.push_back("community", view.community ? judgement_value(*view.community) : Value());
  out.push_back("latest_cosign_at", view.latest_cosign_at
                                        ? Value(base::format_rfc3339(*view.latest_cosign_at))
                                        : Value());
  // Left out when there is no lag, whereas the members above are written as null when empty.
  if (view.roster_lag) out.push_back("roster_lag", roster_lag_value(*view.roster_lag));
  return Value(std::move(out));
}

std::string lineage_head_json(const std::optional<LineageHeadView>& view) {
  // Yields the JSON literal, so callers get valid JSON text for an unknown root too.
  if (!view) return "null";
  return base::json::write_compact(lineage_head_value(*view));
}

}  // namespace fenra::federation::lineage
