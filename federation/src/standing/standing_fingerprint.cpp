/*
 * Condenses the directory state that bears on a community's standing into one hex SHA-256, so that
 * two states can be compared by a short text. standing_fingerprint passes the signed row, the
 * accord family's data, the keys they name and the resignations to one hasher, section by section.
 * Labels, section order and the sorting of lists are all part of the result: changing one alters
 * the digest of an unchanged state. Nothing is written to the directory. Reads reported as
 * unsupported through unless_unsupported are hashed as absent, and other errors pass through it.
 */
#include "fenra/federation/standing/standing_fingerprint.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/codecs/group_values.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/founders/group_value_forms.hpp"
#include "fenra/federation/founders/trust_root_refusal.hpp"
#include "fenra/federation/lineage/witness_config.hpp"
#include "fenra/federation/roster/node_bearing.hpp"
#include "fenra/federation/standing/digest_section.hpp"
#include "fenra/records/accord_store.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/membership.hpp"
#include "fenra/records/roster_signers.hpp"
#include "fenra/records/withdrawal.hpp"

namespace fenra::federation::standing {

namespace {

namespace json = base::json;
using founders::is_kind;
using records::FederationError;

constexpr std::string_view kUnsupported = "federation_ops_proxy_unsupported";
constexpr std::string_view kStewardRole = "steward";

// A read whose unsupported answer is hashed as absent.
template <typename Read>
auto unless_unsupported(Read&& read) -> std::optional<decltype(read())> {
  try {
    return read();
  } catch (const FederationError& error) {
    if (is_kind(error, kUnsupported)) return std::nullopt;
    throw;
  }
}

// An unresolved configuration stays empty here, so its absence is hashed too.
std::optional<founders::CharterMembers> charter_members_of(
    const std::optional<lineage::WitnessConfig>& config) {
  if (!config) return std::nullopt;
  return founders::CharterMembers{config->attach_window_secs, config->witness_cadence_secs,
                                  config->witness_quorum};
}

// "(start, None)" or "(start, Some(end))" per window, joined by ", " inside brackets.
std::string node_intervals_text(const roster::NodeBearing& bearing) {
  // A closed window followed by an open one gives "[(a, Some(b)), (c, None)]", and no windows give
  // "[]". The text goes into the digest, so even its spacing must stay as it is.
  std::string out = "[";
  bool first = true;
  for (const roster::BearingWindow& window : bearing.windows) {
    if (!first) out += ", ";
    first = false;
    out += "(";
    out += window.start ? base::format_rfc3339(*window.start) : std::string("None");
    out += ", ";
    out += window.end ? "Some(" + base::format_rfc3339(*window.end) + ")" : std::string("None");
    out += ")";
  }
  out += "]";
  return out;
}

// The set removes duplicates and fixes the order, so a key that is both family member and cosigner
// is hashed once, wherever it was found first.
std::set<std::string> standing_key_set(const std::optional<records::Family>& accord,
                                       const std::optional<std::vector<records::FamilyMembershipWidening>>& widenings,
                                       const records::SignedCommunity& row) {
  std::set<std::string> keys;
  // The anchors are included even when no accord family is held.
  for (std::string& anchor : accord::accord_holder_bootstrap_anchor()) keys.insert(std::move(anchor));
  if (accord) {
    for (const records::FamilyMember& member : accord->members) keys.insert(member.key_id);
  }
  if (widenings) {
    for (const records::FamilyMembershipWidening& widening : *widenings) {
      keys.insert(widening.member_key_id);
    }
  }
  // The whole chain is walked, not only the newest version, so a key that appears only in an early
  // version still affects the fingerprint.
  for (const records::SignedCommunity& version : founders::chain_versions(row)) {
    for (const records::CommunityMember& member : version.community.members) {
      keys.insert(member.key_id);
    }
    keys.insert(version.authority_key_id);
    for (const records::RosterCosignature& cosignature : version.cosignatures) {
      keys.insert(cosignature.authority_key_id);
    }
    // Those who signed the proof are added whether or not the version lists them as members.
    if (version.supersede_proof) {
      for (const records::ThresholdSignature& share : version.supersede_proof->quorum_signatures) {
        keys.insert(share.member_id);
      }
    }
  }
  return keys;
}

// Describes one key by its record, steward withdrawal and node windows. Missing parts are written
// as explicit values and not dropped, so the later arrival of a record changes the digest.
json::Value key_value(const FederationDirectory& directory, const std::string& key_id) {
  json::Object key;
  key.push_back("k", json::Value(key_id));
  const std::optional<records::KeyRecord> record = directory.lookup_public_key(key_id);
  // Only the stored row's hash goes in, so a change to the record shows up here through that hash.
  key.push_back("rec", record ? json::Value(record->persist_row_hash) : json::Value(nullptr));
  const std::optional<records::RoleWithdrawal> withdrawal =
      directory.lookup_role_withdrawal(kStewardRole, key_id);
  key.push_back("w", codecs::canonical_role_value(withdrawal));
  // Null means there is no withdrawal, and "no-proposal" means there is one whose proposal was not
  // obtained, so the two cases hash differently.
  json::Value window_until(nullptr);
  if (withdrawal) {
    // The outer optional is empty when the read is unsupported and the inner one when no proposal
    // is found, so both must be tested before use.
    const std::optional<std::optional<records::StoredAccordProposal>> proposal =
        unless_unsupported([&] {
          return directory.get_accord_proposal(withdrawal->authority_decision_digest);
        });
    window_until = proposal && *proposal ? json::Value((*proposal)->proposal.window_until)
                                         : json::Value("no-proposal");
  }
  key.push_back("window_until", std::move(window_until));
  const roster::NodeBearing bearing = roster::founder_eligible(directory, key_id);
  key.push_back("node", json::Value(bearing.always));
  key.push_back("node_intervals", json::Value(node_intervals_text(bearing)));
  return json::Value(std::move(key));
}

// The community's self-resignations (a revocation its member signed alone), as (member, instant
// with "+00:00") pairs in ascending order.
std::vector<std::pair<std::string, std::string>> resignations_of(
    const FederationDirectory& directory, std::string_view cid) {
  std::optional<records::RosterSigners> signers;
  try {
    signers = directory.community_roster_signers(cid);
  } catch (const FederationError& error) {
    // These two kinds of error leave the signers empty and yield an empty list; any other error
    // would hide a failed read and is passed on.
    if (!is_kind(error, kUnsupported) && !is_kind(error, "federation_invalid_argument")) throw;
  }
  std::vector<std::pair<std::string, std::string>> resignations;
  if (signers) {
    for (const records::RosterSigner& entry : signers->revocation_signers) {
      // One cosigner, or a missing authority key, is enough to keep a revocation out of the list.
      if (entry.authority_key_id && *entry.authority_key_id == entry.member_key_id &&
          entry.cosigner_key_ids.empty()) {
        resignations.emplace_back(entry.member_key_id,
                                  base::format_rfc3339_offset(entry.effective_at));
      }
    }
  }
  // Pairs sort by member first and then by the instant's text, so the directory's row order has no
  // influence. Repeated pairs are kept.
  std::sort(resignations.begin(), resignations.end());
  return resignations;
}

}  // namespace

std::string standing_fingerprint(const FederationDirectory& directory,
                                 const records::SignedCommunity& row) {
  const std::string& cid = row.community.community_key_id;
  crypto::Sha256 hasher;

  hash_digest_section(hasher, "row", codecs::signed_community_value(row));

  hash_digest_section(
      hasher, "lineage_cosigns",
      codecs::lineage_cosigns_value(
          unless_unsupported([&] { return directory.list_lineage_head_cosigns_for(cid); })));

  hash_digest_section(hasher, "charter_members",
                      founders::charter_members_value(
                          charter_members_of(lineage::resolve_witness_config(directory, cid))));

  const std::optional<records::Family> accord =
      directory.lookup_family(founders::kAccordFamilyKeyId);
  // The section is written even without a family, as null, so the sequence of sections before the
  // keys stays the same.
  hash_digest_section(hasher, "family",
                      accord ? codecs::family_value(*accord) : json::Value(nullptr));

  // Read once and used twice, in the family_plane section and as a source of keys, so both uses
  // see the same rows.
  const auto widenings = unless_unsupported(
      [&] { return directory.list_family_membership_widenings_for(founders::kAccordFamilyKeyId); });
  const auto revocations = unless_unsupported([&] {
    return directory.list_family_membership_revocations_for(founders::kAccordFamilyKeyId);
  });
  std::optional<records::RosterSigners> roster_signers;
  // Signers are requested only when the family exists; otherwise the value stays empty and is
  // hashed that way.
  if (accord) {
    roster_signers = unless_unsupported(
        [&] { return directory.family_roster_signers(founders::kAccordFamilyKeyId); });
  }
  json::Object plane;
  plane.push_back("r", codecs::family_membership_revocations_value(revocations));
  plane.push_back("s", founders::family_plane_signers_value(roster_signers));
  plane.push_back("w", codecs::family_membership_widenings_value(widenings));
  hash_digest_section(hasher, "family_plane", json::Value(std::move(plane)));

  // Each key gets its own section under the same label, and the set's order keeps the sequence
  // stable. Every key costs several directory reads, so the work grows with the length of the
  // chain and its rosters.
  for (const std::string& key_id : standing_key_set(accord, widenings, row)) {
    hash_digest_section(hasher, "key", key_value(directory, key_id));
  }

  hash_digest_section(hasher, "resignations",
                      founders::resignations_value(resignations_of(directory, cid)));
  // Must come after the last section, because the digest covers only what was fed in before it.
  return finish_hex_digest(hasher);
}

}  // namespace fenra::federation::standing
