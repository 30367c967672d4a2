// The link checks of a group supersede.

#include "fenra/federation/rules/group_links.hpp"

#include <algorithm>
#include <string>

#include "fenra/base/text.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/signed_family.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::rules {

namespace {

// The text member `name` of an authorization object; none otherwise.
std::optional<std::string_view> authorization_text(
    const std::optional<base::json::Value>& authorization, std::string_view name) {
  // The returned view points into `authorization`, which must outlive it.
  if (!authorization || !authorization->is_object()) return std::nullopt;
  const base::json::Value* member = authorization->find(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string_view(member->as_string());
}

// The text member `key_member` of the object member `record_member` of `group`; empty when
// either is missing or of another type.
std::string group_key_of(const base::json::Value& group, std::string_view record_member,
                         std::string_view key_member) {
  const base::json::Value* record = group.find(record_member);
  if (record == nullptr) return "";
  const base::json::Value* key = record->find(key_member);
  if (key == nullptr || !key->is_string()) return "";
  return key->as_string();
}

}  // namespace

// Reads an offered group version as a family or, for any other cohort value, as a community. On
// success exactly one of `offer.family` and `offer.community` has been filled in from the row.
GroupVersionOffer read_group_version_offer(records::Cohort cohort, const base::json::Value& row) {
  const bool family_path = cohort == records::Cohort::family;
  GroupVersionOffer offer;
  // Read directly from the row rather than from the decoded record. A missing or non-text key
  // gives an empty string here and raises no error of its own.
  offer.index_key = family_path ? group_key_of(row, "family", "family_key_id")
                                : group_key_of(row, "community", "community_key_id");
  try {
    if (family_path) {
      offer.family = codecs::read_signed_family(row);
    } else {
      offer.community = codecs::read_signed_community(row);
    }
  } catch (const base::Error& error) {
    // Restates a decoding failure as an invalid argument, since the fault lies in the row that was
    // offered.
    throw records::FederationError::invalid_argument(std::string("supersede ") +
                                                     (family_path ? "family" : "community") +
                                                     " snapshot decode: " + error.what());
  }
  return offer;
}

// Passes when the version names the head held here. Otherwise it needs an empty `named` and an
// authorization whose birth or rebirth member equals `held`. With `held` at `ab12`, an empty
// `named` passes if `accord_birth_replaces_unrooted` is `ab12`, while a `named` of `cd34` is a
// conflict whatever the authorization says.
void accord_birth_replacement(std::string_view cohort_word, std::string_view group_key_id,
                              std::string_view named, std::string_view held,
                              const std::optional<base::json::Value>& authorization) {
  if (named == held) return;
  const std::optional<std::string_view> birth =
      authorization_text(authorization, "accord_birth_replaces_unrooted");
  const std::optional<std::string_view> rebirth =
      authorization_text(authorization, "accord_rebirth_replaces_stalled");
  // The condition of `?:` is the whole test on `birth`. Both branches require an empty `named`, so
  // neither member can excuse a version that names a wrong head.
  const bool replaces = birth && *birth == held ? named.empty()
                                                : named.empty() && rebirth && *rebirth == held;
  if (replaces) return;
  throw records::FederationError::conflict(
      std::string(cohort_word) + " " + std::string(group_key_id) +
      ": lineage_prev_head_mismatch \u2014 the version names prev_head_digest " +
      base::quoted_debug(named, base::DebugEscapes::kUnicodeControls) +
      ", but this node holds head " + std::string(held) +
      "; a version must name the head it succeeds (VR 3.2 T6)");
}

// Compares both the proof and the named previous head with the same held hash. Without a proof the
// first test is skipped, but the head must still agree or be excused by the authorization.
void check_group_links(std::string_view cohort_word, std::string_view group_key_id,
                       const std::optional<records::GroupSupersedeProof>& proof,
                       std::string_view new_prev_head, std::string_view held_hash,
                       const std::optional<base::json::Value>& authorization) {
  // Tested before the head so that a stale proof gets the message that marks it as retryable, and
  // not a head mismatch.
  if (proof && proof->prior_persist_row_hash != held_hash) {
    throw records::FederationError::conflict(
        std::string(cohort_word) + " " + std::string(group_key_id) +
        ": stale supersede_proof \u2014 it replaces persist_row_hash " +
        proof->prior_persist_row_hash + ", but this node holds " + std::string(held_hash) +
        "; retryable: the intermediate version may not have arrived yet (FENRAPersist#910)");
  }
  accord_birth_replacement(cohort_word, group_key_id, new_prev_head, held_hash, authorization);
}

// Collects the witnesses that cosigned exactly `head`, leaving out the excluded ones, each listed
// once and in sorted order. If A, B and A again cosigned it and B is excluded, the result is A
// alone.
std::vector<std::string> distinct_head_cosigners(
    const std::vector<records::LineageHeadCosign>& cosigns, std::string_view head,
    const std::set<std::string, std::less<>>& excluded) {
  std::vector<std::string> witnesses;
  for (const records::LineageHeadCosign& cosign : cosigns) {
    if (cosign.head_digest_sha256_hex == head && !excluded.contains(cosign.witness_key_id))
      witnesses.push_back(cosign.witness_key_id);
  }
  // `std::unique` removes only neighbouring repeats, so the sort has to come first.
  std::sort(witnesses.begin(), witnesses.end());
  witnesses.erase(std::unique(witnesses.begin(), witnesses.end()), witnesses.end());
  return witnesses;
}

bool head_cosign_quorum_met(const std::vector<records::LineageHeadCosign>& cosigns,
                            std::string_view head,
                            const std::set<std::string, std::less<>>& excluded,
                            std::uint32_t threshold) {
  // A threshold of zero is never met; without that test it would be met by no cosigns at all. The
  // count is of witnesses, not cosigns, so two cosigns from one witness do not reach a threshold
  // of 2.
  return threshold != 0 && distinct_head_cosigners(cosigns, head, excluded).size() >= threshold;
}

}  // namespace fenra::federation::rules
