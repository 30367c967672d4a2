/*
 * Decides whether an offered signed community row is written and reports the outcome.
 * write_offered_community first looks for an identical settlement, then runs signature,
 * trust-root, form and membership checks, weighs the offer against a row held under the same id,
 * and calls `insert` last. apply_replicated_community_row runs the same path for the replicated
 * door and turns two kinds of error into refusal values. The remaining functions prepare column
 * texts and keys and compare the hashes of a repeated put.
 */
#include "fenra/store/common/community_apply.hpp"

#include <array>
#include <exception>
#include <optional>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/codecs/supersede_proof.hpp"
#include "fenra/federation/community/community_amendment.hpp"
#include "fenra/federation/replication_policy/row_checks.hpp"
#include "fenra/federation/community/later_rules.hpp"
#include "fenra/federation/community/row_signatures.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/governance/founding_members.hpp"
#include "fenra/federation/replication_policy/settle.hpp"
#include "fenra/store/common/wire_index.hpp"

namespace fenra::store {

namespace {

using records::FederationError;

// The refusals of the trust-root rules a legacy row on the replicated door survives as data.
constexpr std::array<std::string_view, 5> kWaivedTrustRootKinds = {
    "federation_invalid_argument", "federation_roster_authority_unauthorized",
    "role_not_accord_conferred", "federation_federation_tier_unverified",
    "federation_community_consensus_protocol_violation"};

bool waived(const FederationError& error) {
  for (std::string_view kind : kWaivedTrustRootKinds) {
    if (error.kind_token() == kind) return true;
  }
  return false;
}

}  // namespace

CommunityColumnTexts community_column_texts(const records::SignedCommunity& row) {
  CommunityColumnTexts texts;
  if (row.supersede_proof) {
    texts.supersede_proof = backend_text_error("supersede_proof serialize", [&] {
      return codecs::write_supersede_proof(*row.supersede_proof);
    });
  }
  texts.cosignatures = backend_text_error(
      "cosignatures encode", [&] { return codecs::write_cosignatures(row.cosignatures); });
  texts.lineage = backend_text_error("lineage encode", [&] {
    base::json::Array lineage;
    for (const records::SignedCommunity& link : row.lineage) {
      lineage.push_back(codecs::signed_community_value(link));
    }
    return base::json::write_compact(base::json::Value(std::move(lineage)));
  });
  texts.persist_row_hash = backend_text_error(
      "serialize for hash", [&] { return codecs::community_row_hash(row.community); });
  texts.members = backend_text_error(
      "members serialize", [&] { return codecs::write_community_members(row.community.members); });
  if (row.community.policy_blob) {
    texts.policy_blob = backend_text_error("policy_blob serialize", [&] {
      return base::json::write_compact(*row.community.policy_blob);
    });
  }
  return texts;
}

std::string community_record_key(std::string_view community_key_id) {
  return wire_record_key({{"community_key_id", community_key_id}});
}

// Compares hashes only, so two offers that differ just in parts outside the hash count as
// unchanged.
CommunityWriteOutcome check_community_reput(std::string_view community_key_id,
                                            std::string_view stored_hash,
                                            std::string_view offered_hash) {
  if (stored_hash == offered_hash) return CommunityWriteOutcome::unchanged;
  throw FederationError::conflict(
      "community " + std::string(community_key_id) +
      " already exists with DIFFERENT content (stored persist_row_hash " +
      std::string(stored_hash) + ", offered " + std::string(offered_hash) +
      ") \u2014 a convergent re-put of identical content is an idempotent no-op, but a differing "
      "roster under an occupied id is refused (FenraPersist#758)");
}

CommunityWriteOutcome write_offered_community(const federation::FederationDirectory& directory,
                                              const records::SignedCommunity& offered,
                                              CommunityDoor door, const CommunityInsert& insert) {
  const records::Community& community = offered.community;
  namespace policy = federation::replication_policy;
  // Must come first: a row that is already held returns here without passing the checks below
  // again.
  if (policy::settle_if_held(directory, policy::EnvelopeKind::Community, offered) ==
      policy::Settlement::held) {
    return CommunityWriteOutcome::unchanged;
  }

  // Signatures are verified before the later steps draw conclusions from the row's content.
  federation::community::verify_signed_community(directory, offered);

  // Set only when an infrastructure community passes the trust-root check. Other communities and
  // waived rows leave it false, and so must still pass the stewardship check below.
  bool rooted = false;
  if (federation::founders::is_infrastructure_community(community)) {
    try {
      federation::community::check_offered_trust_root(directory, offered, base::Instant::now());
      rooted = true;
    } catch (const FederationError& error) {
      const bool legacy =
          door == CommunityDoor::replicated &&
          community.community_key_id != federation::founders::kCanonicalCommunityKeyId;
      // A failure is tolerated only on the replicated door, for a community other than the
      // canonical one, and for a listed kind. A replicated legacy row failing with
      // role_not_accord_conferred goes on; the same row on the local door throws. The bare `throw`
      // passes on the original exception.
      if (!legacy || !waived(error)) throw;
    }
  }

  federation::replication_policy::check_consensus_protocol_form(community.consensus_protocol);
  federation::community::check_geographic_members(directory, community, base::Instant::now());
  if (door == CommunityDoor::local) {
    federation::community::admit_local_community_infrastructure(directory, offered);
  } else {
    federation::community::admit_replicated_community_infrastructure(directory, offered);
  }
  // A passed trust-root check takes the place of member stewardship.
  if (!rooted) {
    federation::community::check_community_member_stewardship(directory, community,
                                                              base::Instant::now());
  }

  // With the id already held, the amendment rules decide. Superseded is reported as such, any
  // other decision means nothing is inserted here, and no decision at all falls through to the
  // insert.
  if (directory.lookup_community(community.community_key_id)) {
    const std::optional<federation::community::AmendmentOutcome> decided =
        federation::community::apply_community_amendment(directory, offered);
    if (decided == federation::community::AmendmentOutcome::Superseded) {
      return CommunityWriteOutcome::superseded;
    }
    if (decided) return CommunityWriteOutcome::unchanged;
  } else if (door == CommunityDoor::replicated && !rooted) {
    federation::governance::check_founding_community_members(directory, offered);
  }
  // Reached for a new id or an undecided amendment. The callback's own outcome is returned, so it
  // can still report unchanged or throw.
  return insert(offered);
}

// The try block covers the checks and the insert alike, so a conflict from either becomes
// conflicting_record. Errors of kinds other than the two named are rethrown, and the caller must
// handle them.
records::ReplicatedCommunityOutcome apply_replicated_community_row(
    const federation::FederationDirectory& directory, const records::SignedCommunity& offered,
    const CommunityInsert& insert) {
  try {
    switch (write_offered_community(directory, offered, CommunityDoor::replicated, insert)) {
      case CommunityWriteOutcome::inserted:
        return records::Inserted{};
      case CommunityWriteOutcome::unchanged:
        return records::Unchanged{};
      case CommunityWriteOutcome::superseded:
        return records::Superseded{};
    }
  } catch (const FederationError& error) {
    if (error.kind_token() == "federation_conflict") {
      return records::Refused<records::CommunityApplyRefusal>{
          records::CommunityApplyRefusal::conflicting_record};
    }
    if (error.kind_token() == "federation_community_consensus_protocol_violation") {
      return records::Refused<records::CommunityApplyRefusal>{
          records::CommunityApplyRefusal::degrades_conformance};
    }
    throw;
  }
  // The cases above all return, so this is reached only if the outcome matches none of them.
  return records::Unchanged{};
}

}  // namespace fenra::store
