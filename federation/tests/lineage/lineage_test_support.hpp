/*
 * Answers directory reads from containers that a test fills directly, so code under test can run
 * without a real store. A read backed by those containers first passes through step, which logs
 * its name and may throw the chosen failure, and only then looks anything up; a read that fails is
 * therefore still in the log. The overrides are const while the logs are mutable, so a test can
 * hand the directory over as read-only and inspect afterwards what was asked and in which order.
 * The free functions at the end build rows with fixed instants and predictable hashes to put into
 * those containers.
 */
#pragma once

// Shared by the lineage tests: a directory whose families, communities, signed community heads,
// attestations, held directions, key records, revocations, lineage-head cosigns and principals
// live in maps, with the stores' listing orders, a log of the reads made (in order), a hook
// that makes one named operation fail, and the hard cases it was asked to record.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "fenra/records/identity_occurrence_history.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/lineage_head_cosign.hpp"
#include "fenra/records/membership.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/records/roster_signers.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/records/standing_cache.hpp"
#include "fenra/records/withdrawal.hpp"
#include "fenra/testing/null_accessors_directory.hpp"

namespace fenra::federation::lineage::testing {

inline base::Instant at(std::string_view text) { return base::parse_rfc3339(text); }

// Const reads append to the mutable logs without a lock, so one instance must not be read from two
// threads at once. Lookups and listings return copies, so a test may change the containers between
// calls without disturbing earlier answers.
class LineageDirectory final : public fenra::testing::NullAccessorsDirectory {
 public:
  LineageDirectory() : NullAccessorsDirectory(5) {}
  // ---- What it holds ----
  std::map<std::string, records::Family> families;
  // Read by lookup_community and active_community_members only. The signed lookups go to
  // signed_heads instead, and nothing keeps the two in step, so a test that needs a community in
  // both forms must fill both.
  std::map<std::string, records::Community> communities;
  // Signed heads, in listing order (the order list_signed_communities_since serves them).
  std::vector<records::ServedCommunity> signed_heads;
  // May be in any order, since list_attestations_for sorts its answer. Ids need not be unique: the
  // listing returns repeated ids, while get_attestation stops at the first.
  std::vector<records::Attestation> attestations;
  // Attestation ids, kept apart from the rows: adding a row here does not make it held, and an id
  // may be held with no row behind it.
  std::set<std::string> held_directions;
  std::map<std::string, records::KeyRecord> keys;
  std::map<std::string, std::vector<records::Revocation>> revocations;
  std::vector<records::LineageHeadCosign> cosigns;
  std::map<std::string, std::string> principals;  // key id -> principal
  // Whether lookup_signed_community and list_lineage_head_cosigns_for are carried, and
  // record_hard_case: as a store, or as the capsule proxy does not.
  bool carries_signed_lookup = true;
  bool carries_cosign_listing = true;
  // When false, record_hard_case throws a backend error, not the unsupported error that the two
  // switches above lead to.
  bool carries_hard_cases = true;
  // The store's standing cache, when the test gives it one.
  records::StandingCache* cache = nullptr;

  // ---- What it saw ----
  mutable std::vector<std::string> reads;
  // One entry per question, with the ids exactly as the caller passed them, so a test can check
  // their order and that repeats were removed. A call that step makes fail leaves no entry.
  mutable std::vector<std::vector<std::string>> held_questions;
  mutable std::vector<records::HardCaseEvent> hard_cases;

  // The operation named here fails with `failure` from its `fail_after`-th call on.
  std::optional<std::string> failing;
  // The number of calls let through before the failure starts: 0 fails the first call, 1 lets one
  // succeed and fails the second. Earlier calls are counted from `reads`, so clearing that log
  // also restarts this count.
  int fail_after = 0;
  records::FederationError failure = records::FederationError::backend("the store is gone");

  // Includes calls that threw, because step logs the name before it raises the failure.
  int count(const std::string& name) const {
    return static_cast<int>(std::count(reads.begin(), reads.end(), name));
  }

  std::optional<records::Family> lookup_family(std::string_view key) const override {
    step("lookup_family");
    const auto found = families.find(std::string(key));
    if (found == families.end()) return std::nullopt;
    return found->second;
  }
  std::optional<records::Community> lookup_community(std::string_view key) const override {
    step("lookup_community");
    const auto found = communities.find(std::string(key));
    if (found == communities.end()) return std::nullopt;
    return found->second;
  }
  // Unlike the lookups that answer nullopt for an unknown key, this one throws. The roster is
  // returned as held, with no filtering.
  std::vector<records::CommunityMember> active_community_members(
      std::string_view key) const override {
    step("active_community_members");
    const auto found = communities.find(std::string(key));
    if (found == communities.end())
      throw records::FederationError::invalid_argument(
          "active_community_members names unknown community_key_id " + std::string(key));
    return found->second.members;
  }
  std::optional<records::SignedCommunity> lookup_signed_community(
      std::string_view key) const override {
    // Logged before the switch is tested, so an unsupported call still shows in `reads`, and an
    // injected failure wins over the unsupported error.
    step("lookup_signed_community");
    if (!carries_signed_lookup)
      throw records::FederationError::unsupported("lookup_signed_community");
    for (const records::ServedCommunity& served : signed_heads) {
      if (served.community.community.community_key_id == key) return served.community;
    }
    return std::nullopt;
  }
  // Pages through signed_heads in the order the vector holds them, without sorting. A test must
  // store the heads in ascending (admitted_at, key id) order, or a caller that takes its next
  // cursor from the last row of a page can miss rows.
  std::vector<records::ServedCommunity> list_signed_communities_since(
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override {
    step("list_signed_communities_since");
    cursors.push_back(since);
    std::vector<records::ServedCommunity> out;
    for (const records::ServedCommunity& served : signed_heads) {
      const records::FeedPosition position{served.admitted_at,
                                           served.community.community.community_key_id};
      // The cursor is exclusive. With heads at positions p1 < p2 < p3 and a limit of 2, the first
      // page is p1 and p2; asking again since p2 skips both and returns p3.
      if (since && !(*since < position)) continue;
      // Tested before the push, so a limit of 0 gives an empty page.
      if (out.size() == limit) break;
      out.push_back(served);
    }
    return out;
  }
  std::vector<records::Attestation> list_attestations_for(std::string_view key) const override {
    step("list_attestations_for");
    std::vector<records::Attestation> out;
    for (const records::Attestation& row : attestations) {
      // A row of another tier is left out here, although get_attestation would still return it by
      // id.
      if (row.attested_key_id == key && row.tier == "federation") out.push_back(row);
    }
    // Newest first. The sort is stable, so rows asserted at the same instant keep the order in
    // which the test added them.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return b.asserted_at < a.asserted_at;
    });
    return out;
  }
  std::optional<records::Attestation> get_attestation(std::string_view id) const override {
    step("get_attestation");
    for (const records::Attestation& row : attestations) {
      if (row.attestation_id == id) return row;
    }
    return std::nullopt;
  }
  std::vector<std::string> trust_direction_held_among(
      const std::vector<std::string>& ids) const override {
    step("trust_direction_held_among");
    held_questions.push_back(ids);
    std::vector<std::string> out;
    // The answer follows the order of the question, and an id asked twice is returned twice.
    for (const std::string& id : ids) {
      if (held_directions.contains(id)) out.push_back(id);
    }
    return out;
  }
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key) const override {
    step("lookup_public_key");
    const auto found = keys.find(std::string(key));
    if (found == keys.end()) return std::nullopt;
    return found->second;
  }
  std::vector<records::Revocation> revocations_for(std::string_view key) const override {
    step("revocations_for");
    const auto found = revocations.find(std::string(key));
    if (found == revocations.end()) return {};
    return found->second;
  }
  std::vector<records::LineageHeadCosign> list_lineage_head_cosigns_for(
      std::string_view key) const override {
    step("list_lineage_head_cosigns_for");
    if (!carries_cosign_listing)
      throw records::FederationError::unsupported("list_lineage_head_cosigns_for");
    std::vector<records::LineageHeadCosign> out;
    for (const records::LineageHeadCosign& cosign : cosigns) {
      if (cosign.lineage_key_id == key) out.push_back(cosign);
    }
    // Oldest first, with ties on signed_at settled by the witness key id, so the result does not
    // depend on the order in which the test added the cosigns.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return std::tie(a.signed_at, a.witness_key_id) < std::tie(b.signed_at, b.witness_key_id);
    });
    return out;
  }
  void record_hard_case(const records::HardCaseEvent& event) const override {
    step("record_hard_case");
    if (!carries_hard_cases)
      throw records::FederationError::backend("record_hard_case not implemented for this backend");
    // Recording the same event id again is a silent no-op that keeps the first event, so
    // hard_cases holds distinct ids. The repeated call is still logged in `reads`.
    for (const records::HardCaseEvent& held : hard_cases) {
      if (held.event_id == event.event_id) return;
    }
    hard_cases.push_back(event);
  }
  // The principal a key resolves to: the map's, else the key itself.
  std::vector<std::string> principals_of(std::string_view key) const override {
    step("principals_of");
    const auto found = principals.find(std::string(key));
    if (found == principals.end()) return {};
    return {found->second};
  }
  // Answers empty even when `attestations` holds rows by that key. It does not go through step, so
  // it is neither logged nor reachable through `failing`; the same goes for the fixed answers
  // below.
  std::vector<records::Attestation> list_attestations_by(std::string_view) const override {
    return {};
  }
  // The roster plane holds no membership changes: the held heads never lag their rosters.
  std::vector<records::ServedFamilyMembershipWidening> list_signed_family_membership_widenings_since(
      const std::optional<records::FeedPosition>&, std::uint32_t) const override {
    return {};
  }
  std::vector<records::ServedFamilyMembershipRevocation>
  list_signed_family_membership_revocations_since(const std::optional<records::FeedPosition>&,
                                                  std::uint32_t) const override {
    return {};
  }
  std::vector<records::ServedCommunityMembershipWidening>
  list_signed_community_membership_widenings_since(const std::optional<records::FeedPosition>&,
                                                   std::uint32_t) const override {
    return {};
  }
  std::vector<records::ServedCommunityMembershipRevocation>
  list_signed_community_membership_revocations_since(const std::optional<records::FeedPosition>&,
                                                     std::uint32_t) const override {
    return {};
  }
  std::vector<records::FamilyMembershipRevocation> list_family_membership_revocations_for(
      std::string_view) const override {
    return {};
  }
  std::vector<records::FamilyMembershipWidening> list_family_membership_widenings_for(
      std::string_view) const override {
    return {};
  }
  records::RosterSigners family_roster_signers(std::string_view) const override { return {}; }
  // Hands out the test's own pointer, null by default. The directory does not own the cache, so
  // the test must keep it alive while the directory is in use.
  records::StandingCache* standing_cache() const override { return cache; }
  // No key is bound to a node identity, and no steward role was withdrawn.
  std::vector<records::IdentityOccurrenceHistoryRow> list_identity_occurrence_history_by_occurrence(
      std::string_view) const override {
    return {};
  }
  std::optional<records::RoleWithdrawal> lookup_role_withdrawal(std::string_view,
                                                                std::string_view) const override {
    return std::nullopt;
  }
  records::RosterSigners community_roster_signers(std::string_view) const override { return {}; }
  std::vector<records::CommunityMembershipWidening> list_community_membership_widenings_for(
      std::string_view) const override {
    return {};
  }
  std::vector<records::CommunityMembershipRevocation> list_community_membership_revocations_for(
      std::string_view) const override {
    return {};
  }

  // The `since` argument of successive head listings, nullopt where the caller started from the
  // beginning. It shows whether a caller moved its cursor between pages.
  mutable std::vector<std::optional<records::FeedPosition>> cursors;

 private:
  void step(const std::string& name) const {
    // Must be taken before the push so that it counts earlier calls only. With fail_after = 1 the
    // first call sees 0 and passes, and the second sees 1 and throws.
    const int seen = count(name);
    reads.push_back(name);
    if (failing == name && seen >= fail_after) throw failure;
  }
};

// A federation-tier row `id` about `about` with the envelope text given.
inline records::Attestation attestation(std::string id, std::string type, std::string about,
                                        std::string envelope,
                                        base::Instant asserted = at("2026-03-01T00:00:00Z")) {
  // The tier is not set here, so the row keeps the record's default, and list_attestations_for
  // serves it only if that is "federation".
  records::Attestation row;
  row.attestation_id = std::move(id);
  // Copied before the next line moves `about` away; swapping the two would leave the attesting key
  // unspecified. The row is thus attested by the key it is about.
  row.attesting_key_id = about;
  row.attested_key_id = std::move(about);
  row.attestation_type = std::move(type);
  row.asserted_at = asserted;
  row.attestation_envelope = base::json::parse(envelope);
  // Built from the stored id, since the parameter was moved from. Tests rely on the form: the row
  // "fam-a" is pinned by the charter digest "hash-fam-a".
  row.persist_row_hash = "hash-" + row.attestation_id;
  return row;
}

// An empty charter_digest stands for a family that names no charter. The row hash is the same for
// all families built here, so it cannot tell two of them apart.
inline records::Family family(std::string key, std::string charter_digest,
                              std::vector<std::string> members = {}) {
  records::Family out;
  out.family_key_id = std::move(key);
  out.family_name = "The " + out.family_key_id;
  out.founded_at = at("2026-02-01T00:00:00Z");
  out.consensus_protocol = "quorum:1/1";
  out.charter_digest = std::move(charter_digest);
  for (std::string& member : members)
    out.members.push_back({std::move(member), at("2026-02-01T00:00:00Z"), std::nullopt});
  out.persist_row_hash = std::string(64, 'f');
  return out;
}

// Has no members until a test adds them, and leaves charter_digest at its default. Nothing is
// placed in signed_heads, so a signed lookup does not find the community.
inline records::Community community(std::string key) {
  records::Community out;
  out.community_key_id = std::move(key);
  out.community_name = "The " + out.community_key_id;
  out.founded_at = at("2026-02-01T00:00:00Z");
  out.consensus_protocol = "quorum:1/1";
  return out;
}

}  // namespace fenra::federation::lineage::testing
