// MemoryDirectory: the operator's peer records, a PeerMetadataRow per key id beside the peer's
// key record. Each operation's checks and writes run in one critical section of the state, so
// a refusal leaves everything as it was, the removal's hard case included.

#include "fenra/federation/rules/peer_records.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "directory/stamps.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace {

namespace rules = federation::rules;
using records::FederationError;
using records::PeerMetadataRow;

// Copies the text so that a row or an update can outlive the caller's view. No text stays nullopt
// while an empty text becomes an empty string, and add_peer_record counts those two as different
// transport identities.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The live row of `key_id`, or the not-found refusal.
PeerMetadataRow& live_row(MemoryState& state, std::string_view key_id) {
  // A soft-removed peer is still in the map with removed_at set, so finding the key is not enough:
  // both cases get the same refusal.
  auto found = state.peer_records.find(key_id);
  if (found == state.peer_records.end() || found->second.removed_at) {
    throw FederationError(records::federation_error::PeerNotFound{std::string(key_id)});
  }
  // The reference points into the map, so it is good only inside the caller's hold and until that
  // entry is erased.
  return found->second;
}

}  // namespace

void MemoryDirectory::add_peer_record(std::string_view key_id,
                                      std::string_view pubkey_ed25519_base64,
                                      std::string_view identity_type,
                                      std::optional<std::string_view> transport_identity) const {
  // Both rule calls run before the hold. The stored key can change between them and the write,
  // which is why the pubkey is compared again with the stored row under the hold.
  rules::check_peer_record_arguments(key_id, pubkey_ed25519_base64, identity_type);
  records::KeyRecord record =
      rules::admit_peer_record(*this, key_id, pubkey_ed25519_base64, identity_type);
  // One clock reading serves the key record, the metadata row and the arrival stamp.
  const base::Instant now = backend_->now();
  rules::stamp_peer_key_record(record, now);
  const PeerMetadataRow fresh = rules::fresh_peer_metadata_row(key_id, owned(transport_identity), now);
  // The signed wire index is not refreshed: an operator-added row carries no signed record.
  backend_->with_state([&](MemoryState& state) {
    auto stored = state.key_records.find(key_id);
    // A key record may exist with no live peer row. With pubkey A stored, an offer of B is refused
    // here, while an offer of A goes on and keeps the stored record.
    if (stored != state.key_records.end() &&
        stored->second.pubkey_ed25519_base64 != pubkey_ed25519_base64) {
      throw FederationError::conflict("key_id " + std::string(key_id) +
                                      " already exists with different pubkey");
    }
    auto existing = state.peer_records.find(key_id);
    if (existing != state.peer_records.end() && !existing->second.removed_at) {
      // A live peer offered again must name the same transport identity; a text against nullopt is
      // a difference too.
      if (existing->second.transport_identity != fresh.transport_identity) {
        throw FederationError::conflict("peer_metadata row for key_id " + std::string(key_id) +
                                        " already exists with different transport_identity");
      }
      // Repeating an identical add succeeds and writes nothing, so the peer's annotations and
      // stamps stay as they are.
      return;
    }
    // Absent, or soft-removed: a revived peer starts over with no annotations.
    state.peer_records.insert_or_assign(std::string(key_id), fresh);
    // A key record that was already held, for example one left by a soft removal, is kept as
    // stored: the newly built record is dropped and the key gets no new stamp.
    if (stored != state.key_records.end()) return;
    // The arrival stamp and the key record go in under the same hold, so no reader finds one
    // without the other.
    state.key_arrival_stamps.insert_or_assign(std::string(key_id), next_key_stamp(state, now));
    state.key_records.emplace(std::string(key_id), std::move(record));
  });
}

void MemoryDirectory::remove_peer_record(
    std::string_view key_id, bool hard, std::string_view reason,
    std::optional<std::string_view> acting_under_delegation_id) const {
  rules::check_peer_removal_reason(reason);
  const base::Instant now = backend_->now();
  // Built ahead of the hold but stored as its last step, so a refused removal leaves no event.
  records::HardCaseEvent event =
      rules::peer_removal_event(key_id, hard, reason, acting_under_delegation_id, now);
  backend_->with_state([&](MemoryState& state) {
    // Refuses an unknown peer and one already soft-removed, so a second removal of either sort
    // fails until the peer is added again.
    PeerMetadataRow& row = live_row(state, key_id);
    if (hard) {
      // Counts attestations, not mentions: one in which the key is both attesting and scrub key
      // adds 1. The total is reported in the refusal.
      const auto named = static_cast<std::uint64_t>(std::count_if(
          state.attestations.begin(), state.attestations.end(), [&](const records::Attestation& a) {
            return a.attesting_key_id == key_id || a.attested_key_id == key_id ||
                   a.scrub_key_id == key_id;
          }));
      // Must come before the first erase, since the throw undoes nothing.
      if (named > 0) {
        throw FederationError(
            records::federation_error::HardRemoveWithActiveAttestations{std::string(key_id), named});
      }
      // The key record and everything kept beside it go, as a deleted key row takes its columns
      // and its metadata row with it.
      if (auto found = state.peer_records.find(key_id); found != state.peer_records.end())
        state.peer_records.erase(found);
      // From here on `row` dangles, because the entry it refers to has just been erased; this
      // branch must not use it.
      if (auto found = state.key_records.find(key_id); found != state.key_records.end())
        state.key_records.erase(found);
      // The stamps live in maps of their own, so erasing the key record does not take them along.
      // A key added later under this id then starts with a new arrival stamp and no modification
      // stamp.
      if (auto found = state.key_arrival_stamps.find(key_id); found != state.key_arrival_stamps.end())
        state.key_arrival_stamps.erase(found);
      if (auto found = state.key_modification_stamps.find(key_id);
          found != state.key_modification_stamps.end())
        state.key_modification_stamps.erase(found);
      // A grant left here would still be held under the key_id if that id were added again.
      if (auto found = state.trust_grants.find(key_id); found != state.trust_grants.end())
        state.trust_grants.erase(found);
    } else {
      // The metadata row and the key record both stay. Readers skip the row by its removed_at, and
      // add_peer_record may later replace it.
      rules::mark_peer_metadata_removed(row, now);
      // Re-served to cursor readers, as a rewritten key row is.
      if (state.key_records.find(key_id) != state.key_records.end()) {
        // Only the modification stamp moves; the arrival stamp keeps its value. The check above
        // avoids a stamp for a key that has no record.
        state.key_modification_stamps.insert_or_assign(std::string(key_id),
                                                       next_key_stamp(state, now));
      }
    }
    // The id is copied out first because the event itself is moved from in the next statement.
    // Both branches come through here, so a soft removal is recorded as well as a hard one.
    std::string id = event.event_id;
    state.hard_case_events.insert_or_assign(std::move(id), std::move(event));
  });
}

namespace {

// The shared path of the four setters below: the row is looked up and changed in place within one
// hold, and an absent or removed peer is refused with PeerNotFound.
void update_peer(MemoryBackend& backend, std::string_view key_id,
                 const rules::PeerMetadataUpdate& update) {
  const base::Instant now = backend.now();
  backend.with_state([&](MemoryState& state) {
    rules::apply_peer_metadata_update(live_row(state, key_id), update, now);
  });
}

}  // namespace

void MemoryDirectory::update_peer_alias(std::string_view key_id,
                                        std::optional<std::string_view> alias) const {
  // Alias and notes carry the same payload type, an optional string, so each has a wrapper type
  // that tells the rule which field to change.
  update_peer(*backend_, key_id, rules::PeerAliasChange{owned(alias)});
}

void MemoryDirectory::update_peer_trust(std::string_view key_id, records::PeerTrust trust) const {
  // PeerTrust is a type of its own and converts to the update directly, so it needs no wrapper.
  update_peer(*backend_, key_id, trust);
}

void MemoryDirectory::update_peer_notes(std::string_view key_id,
                                        std::optional<std::string_view> notes) const {
  update_peer(*backend_, key_id, rules::PeerNotesChange{owned(notes)});
}

void MemoryDirectory::update_peer_policy(std::string_view key_id,
                                         const base::json::Value& policy) const {
  update_peer(*backend_, key_id, rules::PeerPolicyChange{policy});
}

std::optional<PeerMetadataRow> MemoryDirectory::peer_metadata_for(std::string_view key_id) const {
  // The return type is spelled out because the two returns, nullopt and a row, would not deduce to
  // one type.
  return backend_->with_state([&](const MemoryState& state) -> std::optional<PeerMetadataRow> {
    auto found = state.peer_records.find(key_id);
    if (found == state.peer_records.end() || found->second.removed_at) return std::nullopt;
    // Returned as a copy, so the caller holds nothing that points into the state after the hold
    // ends.
    return found->second;
  });
}

}  // namespace fenra::store::memory
