// MemoryDirectory: families and communities in the group maps. The family write checks its
// consensus protocol and its members before the memory backend lock is taken (the member
// lookups take the lock themselves); the hash, the stamp and the insert then run in one hold.

#include <algorithm>
#include <set>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "fenra/federation/geo/community_cells.hpp"
#include "fenra/federation/replication_policy/row_checks.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/roster_signers.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/federation/family/replicated_family_amendment.hpp"
#include "fenra/federation/rules/consensus_protocol_shape.hpp"
#include "fenra/federation/rules/refusals.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "directory/stamps.hpp"
#include "fenra/store/common/community_apply.hpp"
#include "fenra/store/common/family_apply.hpp"

namespace fenra::store::memory {

namespace {

using records::FederationError;

// The kind text names the table in every stamp call and in the signed wire index. A reader finds a
// stamp only under the kind its writer used, so list_signed_communities_since and
// insert_signed_community must pass the same constant.
constexpr std::string_view kFamilyKind = "Family";
constexpr std::string_view kCommunityKind = "Community";

// Returns a copy, so the result stays valid after the lock is released; an absent key gives none.
// The caller holds the lock.
template <class Row>
std::optional<Row> copy_of(const TextMap<Row>& map, std::string_view key) {
  auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

// The community's live version with its authority signature, proof, cosignatures and lineage;
// none for a community stored without an authority signature. The caller holds the lock.
std::optional<records::SignedCommunity> signed_community_of(const MemoryState& state,
                                                            std::string_view community_key_id) {
  // A missing community and a community with no envelope entry both answer none, so a caller that
  // must tell them apart has to look in the communities map as well. An envelope whose authority
  // key id is empty still yields a record here.
  auto community = state.communities.find(community_key_id);
  if (community == state.communities.end()) return std::nullopt;
  auto envelope = state.community_signatures.find(community_key_id);
  if (envelope == state.community_signatures.end()) return std::nullopt;
  records::SignedCommunity signed_community;
  signed_community.community = community->second;
  signed_community.authority_key_id = envelope->second.authority_key_id;
  signed_community.scrub_signature_classical = envelope->second.scrub_signature_classical;
  signed_community.scrub_signature_pqc = envelope->second.scrub_signature_pqc;
  // The proof stays optional, while absent cosignatures and lineage become empty lists.
  // insert_signed_community stores those two only when they are not empty, so "no entry" and
  // "empty list" read back the same.
  signed_community.supersede_proof = copy_of(state.community_supersede_proofs, community_key_id);
  signed_community.cosignatures = copy_of(state.community_cosignatures, community_key_id)
                                      .value_or(std::vector<records::RosterCosignature>{});
  signed_community.lineage = copy_of(state.community_lineages, community_key_id)
                                 .value_or(std::vector<records::SignedCommunity>{});
  return signed_community;
}

// One change's signer entry; an empty authority key id records no signer.
records::RosterSigner signer_of(std::string member_key_id, base::Instant effective_at,
                                const std::string& authority_key_id,
                                const std::vector<records::RosterCosignature>& cosignatures) {
  records::RosterSigner signer;
  signer.member_key_id = std::move(member_key_id);
  signer.effective_at = effective_at;
  if (!authority_key_id.empty()) signer.authority_key_id = authority_key_id;
  // Only the cosigners' key ids are taken, in the order of the cosignatures and without removing
  // repeats; the signatures themselves are not part of the entry.
  for (const records::RosterCosignature& cosignature : cosignatures) {
    signer.cosigner_key_ids.push_back(cosignature.authority_key_id);
  }
  return signer;
}

}  // namespace

// This door writes the family row and its stamp only. It stores no authority signature, proof or
// cosignatures and refreshes no wire index entry; put_family is the path that supplies those
// writes.
void MemoryDirectory::put_family_local(const records::Family& offered) const {
  federation::replication_policy::check_consensus_protocol_form(offered.consensus_protocol);
  federation::family::check_family_members_registered(*this, offered);
  // The offered record is const, and its hash has to be replaced before it is stored, so the work
  // goes on in a copy.
  records::Family family = offered;
  backend_->with_state([&](MemoryState& state) {
    // The local door inserts once, as the relational stores' insert does: a second write of a
    // held family_key_id, same content or not, is refused and the held row stays. Rewriting a
    // live family goes through a supersede, which keeps the replaced version.
    if (state.families.contains(family.family_key_id)) {
      throw FederationError::backend("insert family: duplicate key: federation_families row " +
                                     family.family_key_id + " already exists");
    }
    // The backend's hash replaces whatever the caller supplied.
    family.persist_row_hash = codecs::family_row_hash(family);
    // The rows are gathered before the insert, so the stamp is derived from the families already
    // held and the clock, and the new family's own founded_at is not among them.
    std::vector<RowTimestamp> rows;
    rows.reserve(state.families.size());
    for (const auto& [key, stored] : state.families) rows.push_back({key, stored.founded_at});
    const base::Instant stamp = latest_row_instant(state, kFamilyKind, rows, backend_->now());
    // The key is copied first because the family is moved into the map on the next line, and the
    // stamp write after it still needs the id.
    std::string key = family.family_key_id;
    state.families.emplace(key, std::move(family));
    memory_table_upsert(state, kFamilyKind, key, stamp);
  });
}

// Supplies only the writes that are particular to this backend; the shared put_replicated_family
// receives them with the directory and decides when they run. Nothing here puts a row into the
// families map directly.
void MemoryDirectory::put_family(const records::SignedFamily& offered) const {
  store::FamilyFoundingWrites writes;
  writes.store_authority_signature = [&](const records::SignedFamily& row) {
    const std::string& key = row.family.family_key_id;
    // Signature, proof, cosignatures and stamp change in one hold, so a reader under the lock
    // cannot see the signature of one version beside the cosignatures of another.
    backend_->with_state([&](MemoryState& state) {
      state.family_signatures.insert_or_assign(
          key, GroupSignatureEnvelope{row.authority_key_id, row.scrub_signature_classical,
                                      row.scrub_signature_pqc});
      // These maps are keyed by family, not by version. Without the erase, a row that carries no
      // proof would keep the proof stored for an earlier version under the same key.
      if (row.supersede_proof) {
        state.family_supersede_proofs.insert_or_assign(key, *row.supersede_proof);
      } else {
        state.family_supersede_proofs.erase(key);
      }
      // Stored even when the list is empty, so that an earlier version's cosignatures are replaced
      // and family-keyed data does not outlive the signature it came with.
      state.family_cosignatures.insert_or_assign(key, row.cosignatures);
      memory_table_upsert(state, kFamilyKind, key,
                          next_group_stamp(state, kFamilyKind, state.families, backend_->now()));
    });
  };
  // After the hold: the index reads the row back through this directory.
  writes.refresh_wire_index = [&](std::string_view family_key_id) {
    backend_->upsert_signed_wire_index(kFamilyKind, store::family_record_key(family_key_id),
                                       group_wire_entry());
  };
  store::put_replicated_family(*this, offered, writes);
}

// The community row write: the hash is recomputed, and an absent id gets its row, side maps and
// stamp in one hold; the index entry is written after it. An occupied id is never overwritten.
store::CommunityWriteOutcome MemoryDirectory::insert_signed_community(
    const records::SignedCommunity& offered) const {
  // The hash is computed from the offered content before the lock is taken, so a failure to
  // serialize leaves the state unchanged. The same value is later stored in the row, or compared
  // with the held hash when the id is occupied.
  const std::string offered_hash = store::backend_text_error(
      "serialize for hash", [&] { return codecs::community_row_hash(offered.community); });
  const std::string& key = offered.community.community_key_id;
  // The result tells the two cases apart: none means the row was inserted, a value means the id
  // was occupied and carries the held row's hash. The test is on presence, so even an empty stored
  // hash counts as occupied.
  const std::optional<std::string> stored_hash =
      backend_->with_state([&](MemoryState& state) -> std::optional<std::string> {
        if (auto held = state.communities.find(key); held != state.communities.end()) {
          return held->second.persist_row_hash;
        }
        state.community_signatures.insert_or_assign(
            key, GroupSignatureEnvelope{offered.authority_key_id,
                                        offered.scrub_signature_classical,
                                        offered.scrub_signature_pqc});
        if (offered.supersede_proof) {
          state.community_supersede_proofs.insert_or_assign(key, *offered.supersede_proof);
        }
        if (!offered.cosignatures.empty()) {
          state.community_cosignatures.insert_or_assign(key, offered.cosignatures);
        }
        if (!offered.lineage.empty()) state.community_lineages.insert_or_assign(key, offered.lineage);
        // The stamp is taken while the new row is still absent from the communities map, so its
        // own founded_at cannot influence the value. Keep this ahead of the insert below.
        const base::Instant stamp =
            next_group_stamp(state, kCommunityKind, state.communities, backend_->now());
        records::Community row = offered.community;
        row.persist_row_hash = offered_hash;
        state.communities.insert_or_assign(key, std::move(row));
        memory_table_upsert(state, kCommunityKind, key, stamp);
        return std::nullopt;
      });
  // On an occupied id the lambda returned before its first write, so side maps and stamp are as
  // they were. The outcome is decided from the copied hash outside the hold, and the index is not
  // refreshed because the row did not change.
  if (stored_hash) return store::check_community_reput(key, *stored_hash, offered_hash);
  backend_->upsert_signed_wire_index(kCommunityKind, store::community_record_key(key),
                                     group_wire_entry());
  return store::CommunityWriteOutcome::inserted;
}

// The write outcome is dropped, so the caller is not told whether the row was new or already held.
// The local and the replicated door share insert_signed_community, and so the same hashing,
// stamping and index refresh; they differ in the shared rules that run around it.
void MemoryDirectory::put_community(const records::SignedCommunity& community) const {
  (void)store::write_offered_community(
      *this, community, store::CommunityDoor::local,
      [this](const records::SignedCommunity& row) { return insert_signed_community(row); });
}

records::ReplicatedCommunityOutcome MemoryDirectory::apply_replicated_community(
    const records::SignedCommunity& community) const {
  return store::apply_replicated_community_row(
      *this, community,
      [this](const records::SignedCommunity& row) { return insert_signed_community(row); });
}

std::optional<records::Family> MemoryDirectory::lookup_family(
    std::string_view family_key_id) const {
  return backend_->with_state(
      [&](const MemoryState& state) { return copy_of(state.families, family_key_id); });
}

// Answers from the communities map alone, so a community without a signature envelope is found
// here although lookup_signed_community gives none for it.
std::optional<records::Community> MemoryDirectory::lookup_community(
    std::string_view community_key_id) const {
  return backend_->with_state(
      [&](const MemoryState& state) { return copy_of(state.communities, community_key_id); });
}

std::vector<records::Community> MemoryDirectory::list_communities_for_member(
    std::string_view member_key_id) const {
  // The communities whose live roster names the member, or that a membership widening brought
  // the member into, once each, ascending by community key id (the relational stores' order).
  return backend_->with_state([&](const MemoryState& state) {
    // The set removes repeats and supplies the order. A member on the roster of "b" who was also
    // widened into "b" and "a" yields the set {a, b}, so each of the two communities is returned
    // once.
    std::set<std::string> named;
    for (const auto& [key, community] : state.communities) {
      for (const records::CommunityMember& member : community.members) {
        if (member.key_id == member_key_id) named.insert(key);
      }
    }
    for (const records::SignedCommunityMembershipWidening& signed_widening :
         state.community_membership_widenings) {
      const records::CommunityMembershipWidening& widening =
          signed_widening.community_membership_widening;
      if (widening.member_key_id == member_key_id) named.insert(widening.community_key_id);
    }
    std::vector<records::Community> kept;
    for (const std::string& key : named) {
      // A widening can name a community that has no row in the map; such an id is passed over
      // instead of producing an empty record.
      if (auto found = state.communities.find(key); found != state.communities.end())
        kept.push_back(found->second);
    }
    return kept;
  });
}

std::optional<records::SignedCommunity> MemoryDirectory::lookup_signed_community(
    std::string_view community_key_id) const {
  return backend_->with_state([&](const MemoryState& state) {
    return signed_community_of(state, community_key_id);
  });
}

// Filtering by cursor happens under the lock; sorting and cutting to the limit work on the copies
// afterwards. A cursor is the stamp and key of the last row a reader has seen.
std::vector<records::ServedCommunity> MemoryDirectory::list_signed_communities_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  std::vector<records::ServedCommunity> rows = backend_->with_state([&](const MemoryState& state) {
    std::vector<records::ServedCommunity> signed_rows;
    for (const auto& [key, community] : state.communities) {
      std::optional<records::SignedCommunity> row = signed_community_of(state, key);
      // insert_signed_community writes an envelope even when the authority key id is empty, so
      // finding one is not enough; this second test keeps such rows out of the signed feed.
      if (!row || row->authority_key_id.empty()) continue;
      const base::Instant admitted_at =
          memory_row_stamp(state, kCommunityKind, key, community.founded_at);
      // The comparison is strict, so the cursor's own row is not served again. With the cursor
      // (10, "b"), the rows (10, "a") and (10, "b") are dropped, while (10, "c") and (11, "a")
      // stay; a limit of 1 then returns (10, "c").
      if (since && !(*since < records::FeedPosition{admitted_at, key})) continue;
      signed_rows.push_back({std::move(*row), admitted_at});
    }
    return signed_rows;
  });
  // The relational stores' order: the admission stamp, then the key.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return std::tie(a.admitted_at, a.community.community.community_key_id) <
           std::tie(b.admitted_at, b.community.community.community_key_id);
  });
  // Cutting must follow the sort. Otherwise a later row could take the place of an earlier one,
  // and a reader continuing from that later row would miss the earlier one for good. A limit of 0
  // returns no rows.
  if (rows.size() > limit) rows.resize(limit);
  return rows;
}

records::RosterSigners MemoryDirectory::family_roster_signers(
    std::string_view family_key_id) const {
  return backend_->with_state([&](const MemoryState& state) {
    // An unknown family is refused, so empty signer lists in a result mean a held family with no
    // recorded changes.
    if (!state.families.contains(family_key_id)) {
      throw federation::rules::names_unknown_group("family_roster_signers", "family_key_id",
                                                   family_key_id);
    }
    records::RosterSigners signers;
    // A family without a signature envelope, such as one written only through put_family_local,
    // leaves the record authority at its default.
    if (auto envelope = state.family_signatures.find(family_key_id);
        envelope != state.family_signatures.end()) {
      signers.record_authority_key_id = envelope->second.authority_key_id;
    }
    // Widenings and revocations are reported separately, each in its stored order, and are not
    // netted against each other: a member who was widened in and later removed appears in both
    // lists.
    for (const records::SignedFamilyMembershipWidening& change :
         state.family_membership_widenings) {
      const records::FamilyMembershipWidening& widening = change.family_membership_widening;
      if (widening.family_key_id != family_key_id) continue;
      signers.widening_signers.push_back(signer_of(widening.member_key_id, widening.effective_at,
                                                   change.authority_key_id, change.cosignatures));
    }
    for (const records::SignedFamilyMembershipRevocation& change :
         state.family_membership_revocations) {
      const records::FamilyMembershipRevocation& revocation = change.family_membership_revocation;
      if (revocation.family_key_id != family_key_id) continue;
      signers.revocation_signers.push_back(signer_of(revocation.removed_identity_key_id,
                                                     revocation.effective_at,
                                                     change.authority_key_id, change.cosignatures));
    }
    return signers;
  });
}

std::vector<records::Community> MemoryDirectory::communities_containing(
    std::string_view cell) const {
  // Copies out under the lock; the cell arithmetic runs after it.
  std::vector<records::Community> candidates = backend_->with_state([](const MemoryState& state) {
    std::vector<records::Community> all;
    all.reserve(state.communities.size());
    for (const auto& [key, community] : state.communities) all.push_back(community);
    return all;
  });
  // Sorting by key first gives the cell filter an input whose order does not depend on how the map
  // iterates.
  std::sort(candidates.begin(), candidates.end(),
            [](const records::Community& a, const records::Community& b) {
              return a.community_key_id < b.community_key_id;
            });
  return federation::geo::communities_containing_cell(std::move(candidates), cell);
}

}  // namespace fenra::store::memory
