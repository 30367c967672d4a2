/*
 * Decides whether a community can operate under a moderator it already has, should promote a
 * member, or must quiesce. named_moderator_existence asks community_has_named_moderator first; on
 * a no it goes through the active roster, keeps the steward-bound members, scores them with
 * moderation_merit and takes the first in promotion_order. No state is kept between calls. A
 * directory read that throws ends in a 500, except for a member's attestation list, which leads to
 * a quiesce verdict.
 */
#include "routes/safety/named.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/admission/moderation_duty.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/roster/active_rosters.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/roster_change.hpp"
#include "routes/safety/signed_request.hpp"

namespace fenra::server::routes::safety {

namespace json = base::json;
namespace admission = fenra::federation::admission;

namespace {

// All verdicts leave with status 200, so a client has to read existence.verdict and cannot go by
// the status.
http::Response answer(std::string_view community_key_id, json::Object existence) {
  json::Object body;
  body.push_back("community_key_id", json::Value(community_key_id));
  body.push_back("existence", json::Value(std::move(existence)));
  body.push_back("fails_secure", json::Value(true));
  return http::Response::json(200, json::write_compact(json::Value(std::move(body))));
}

http::Response quiesce(std::string_view community_key_id, std::string_view hard_case) {
  json::Object existence;
  existence.push_back("verdict", json::Value("quiesce"));
  existence.push_back("hard_case", json::Value(hard_case));
  return answer(community_key_id, std::move(existence));
}

}  // namespace

// Key ids settle a full tie, so members with different ids always have a fixed order and the
// choice does not depend on how the roster was listed. Equal candidates must compare false both
// ways, as the sort requires.
bool promotion_order(const PromotionCandidate& a, const PromotionCandidate& b) {
  if (a.merit != b.merit) return a.merit > b.merit;
  if (a.joined_at != b.joined_at) return a.joined_at < b.joined_at;
  return a.key_id < b.key_id;
}

// Counts rows, not distinct reports. For community c1, a "moderation:spam:v1" row and a
// "moderation_track_record:" row there give 2; a further row marked "self", or one for c2, adds
// nothing.
std::uint64_t moderation_merit(const std::vector<records::Attestation>& issued,
                               std::string_view community_key_id) {
  std::uint64_t merit = 0;
  for (const records::Attestation& row : issued) {
    if (row.attestation_type != "scores" || !row.attestation_envelope.is_object()) continue;
    const json::Value* dimension = row.attestation_envelope.find("dimension");
    if (dimension == nullptr || !dimension->is_string()) continue;
    const std::string& d = dimension->as_string();
    if (!d.starts_with("moderation:") && !d.starts_with("moderation_track_record:")) continue;
    const json::Value* community = row.attestation_envelope.find("community_id");
    if (community == nullptr || !community->is_string() || community->as_string() != community_key_id) {
      continue;
    }
    // Only the exact string "self" excludes a row; a missing relation, or one that is not a
    // string, still counts.
    const json::Value* relation = row.attestation_envelope.find("witness_relation");
    if (relation != nullptr && relation->is_string() && relation->as_string() == "self") continue;
    ++merit;
  }
  return merit;
}

std::variant<bool, std::string> community_has_named_moderator(
    const fenra::federation::FederationDirectory& directory, std::string_view community_key_id) {
  std::optional<records::Community> community;
  try {
    community = directory.lookup_community(community_key_id);
  } catch (const std::exception& e) {
    return std::string("lookup_community: ") + e.what();
  }
  // An unknown community is a plain no, not an error, and so ends as a quiesce verdict in
  // named_moderator_existence.
  if (!community) return false;
  std::vector<records::RosterMember> roster;
  try {
    roster = fenra::federation::roster::community_active_roster(directory, *community);
  } catch (const std::exception& e) {
    return std::string("effective_roster: ") + e.what();
  }
  if (roster.empty()) return false;
  // The named moderators for `moderate`: the community's steward-bound authority roots.
  std::set<std::string> named;
  try {
    named = admission::duty_holders_for_community(directory, community_key_id, "moderate");
  } catch (const std::exception& e) {
    return std::string("is_named_moderator: ") + e.what();
  }
  // Both conditions must meet in one key: an authority that is not on the active roster does not
  // make the community moderated.
  for (const records::RosterMember& member : roster) {
    if (named.contains(member.key_id)) return true;
  }
  return false;
}

http::Response named_moderator_existence(const fenra::federation::FederationDirectory& directory,
                                         std::string_view community_key_id) {
  const auto named = community_has_named_moderator(directory, community_key_id);
  if (const auto* error = std::get_if<std::string>(&named)) return safety_refusal(500, *error);
  if (std::get<bool>(named)) {
    json::Object existence;
    existence.push_back("verdict", json::Value("operate"));
    existence.push_back("moderator_present", json::Value(true));
    return answer(community_key_id, std::move(existence));
  }
  std::optional<records::Community> community;
  try {
    // The check above hands back only a bool, so the community and its roster are read again here.
    community = directory.lookup_community(community_key_id);
  } catch (const std::exception& e) {
    return safety_refusal(500, std::string("lookup_community: ") + e.what());
  }
  if (!community) return quiesce(community_key_id, "community_unmoderated");
  std::vector<records::RosterMember> roster;
  try {
    roster = fenra::federation::roster::community_active_roster(directory, *community);
  } catch (const std::exception& e) {
    return safety_refusal(500, std::string("effective_roster: ") + e.what());
  }
  std::vector<PromotionCandidate> candidates;
  for (const records::RosterMember& member : roster) {
    bool bound = false;
    try {
      bound = admission::is_steward_bound(directory, member.key_id);
    } catch (const std::exception& e) {
      // A failed check is not taken as "not bound", since that would quietly drop a member from
      // the ranking.
      return safety_refusal(500, std::string("is_steward_bound: ") + e.what());
    }
    if (!bound) continue;
    std::vector<records::Attestation> issued;
    try {
      issued = directory.list_attestations_by(member.key_id);
    } catch (const std::exception&) {
      // One unreadable history stops the whole decision, because ranking the others without that
      // member could name a different candidate.
      return quiesce(community_key_id, "community_merit_unreadable");
    }
    candidates.push_back({member.key_id, moderation_merit(issued, community_key_id), member.joined_at});
  }
  // Has to come before the merit test: any_of is false on an empty list, which would then be
  // reported as unreadable merit.
  if (candidates.empty()) return quiesce(community_key_id, "community_unmoderated");
  const bool any_merit = std::any_of(candidates.begin(), candidates.end(),
                                     [](const PromotionCandidate& c) { return c.merit > 0; });
  if (!any_merit) {
    const auto again = community_has_named_moderator(directory, community_key_id);
    if (const auto* error = std::get_if<std::string>(&again)) return safety_refusal(500, *error);
    if (!std::get<bool>(again)) return quiesce(community_key_id, "community_merit_unreadable");
  }
  // Being steward-bound is not enough for promotion; at least one counted row is needed. Merits of
  // 0, 2 and 0 leave a single candidate.
  std::erase_if(candidates, [](const PromotionCandidate& c) { return c.merit == 0; });
  if (candidates.empty()) return quiesce(community_key_id, "community_unmoderated");
  // With A at merit 2, B at merit 2 but joined earlier, and C at merit 1, B comes to the front.
  std::stable_sort(candidates.begin(), candidates.end(), promotion_order);
  json::Object existence;
  // The verdict only names the candidate; this function writes no promotion.
  existence.push_back("verdict", json::Value("auto_promote"));
  existence.push_back("candidate_key_id", json::Value(candidates.front().key_id));
  existence.push_back("hard_case", json::Value("community_moderator_promoted"));
  return answer(community_key_id, std::move(existence));
}

}  // namespace fenra::server::routes::safety
