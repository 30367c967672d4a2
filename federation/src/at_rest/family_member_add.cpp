/*
 * Gives a member who has just joined a family access to the content its other members can already
 * reach. It first confirms the family and the member's place on the active roster, then gathers
 * two lists: the member's admitted devices and the devices of everyone else. The store re-keys
 * from the second list to the first, and its outcome drives a membership change record followed by
 * one grant per changed blob and stream. The roster must already contain the member when this is
 * called.
 */
#include "fenra/federation/at_rest/family_member_add.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/membership_change.hpp"
#include "fenra/federation/at_rest/rekey.hpp"
#include "fenra/federation/audience/replication_grants.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::at_rest {

RekeyOutcome rekey_family_member_add(const FederationDirectory& directory,
                                     const BlobStorage& store, std::string_view family_key_id,
                                     std::string_view new_member_identity_key_id,
                                     const EmitKeyGrantSet& emit, const base::Instant& now) {
  const std::string family(family_key_id);
  const std::string member(new_member_identity_key_id);
  if (!directory_step([&] { return directory.lookup_family(family); })) {
    throw BlobError::invalid_argument("rekey_family_member_add names unknown family_key_id " +
                                      family);
  }
  // Read once and used twice, for the membership check and for the visibility list, so both work
  // from the same set of members.
  const std::vector<records::FamilyMember> roster =
      directory_step([&] { return directory.active_family_members(family); });
  if (std::none_of(roster.begin(), roster.end(),
                   [&](const records::FamilyMember& m) { return m.key_id == member; })) {
    throw BlobError::invalid_argument(
        "rekey_family_member_add: " + member + " is not an active member of family " + family +
        ". The roster grow is the caller's, through the signed add_family_member / "
        "supersede_family door \u2014 this driver holds no key material and cannot authorize a "
        "membership change (FenraPersist#654). Re-keying a member the roster does not name would "
        "also hand every past family blob to someone whose membership was revoked.");
  }

  // The new member's devices that the family's replication audience admits, in listed order;
  // a refused device is dropped, a device without keys is passed on to be reported as excluded.
  std::vector<RekeyRecipient> newcomers;
  // One audience value serves all the devices. If the member has three devices and one is refused,
  // newcomers holds two.
  const audience::ReplicationAudience family_audience{"family", family};
  for (const records::IdentityOccurrence& o :
       directory_step([&] { return directory.active_identity_occurrences_for(member); })) {
    if (directory_step([&] {
          return audience::occurrence_may_receive(family_audience, member, directory, o);
        })) {
      newcomers.push_back({o.occurrence_key_id, o.encryption_pubkeys});
    }
  }
  // Every active occurrence of every other member, duplicates kept.
  std::vector<std::string> visibility;
  for (const records::FamilyMember& m : roster) {
    // The member's own devices are kept out of the list, so it describes what the others reach and
    // not what the newcomer may already hold.
    if (m.key_id == member) continue;
    for (const records::IdentityOccurrence& o :
         directory_step([&] { return directory.active_identity_occurrences_for(m.key_id); })) {
      visibility.push_back(o.occurrence_key_id);
    }
  }

  // The first call here that is given the store; the checks above have thrown by now if they were
  // going to.
  const RekeyOutcome outcome = rekey_for_newcomers(store, "family", visibility, newcomers);
  // Comes before the grants, so an exception here means none of them is emitted.
  emit_membership_change(directory, "family", family, outcome, now);
  // Runs after the re-key has returned, so a throw from emit stops the remaining grants without
  // undoing that work. With no changed blobs or streams, emit is not called.
  for (const BlobHash& blob : outcome.changed_blobs) {
    emit(key_grants::key_grant_axis::Content{base::hex_encode(blob), "family", family});
  }
  // A stream grant names the epoch as well, because a stream has a key per epoch, and takes the
  // group key id from the changed stream.
  for (const ChangedStream& stream : outcome.changed_streams) {
    emit(key_grants::key_grant_axis::Stream{stream.stream_id, stream.epoch, "family",
                                            stream.group_key_id});
  }
  return outcome;
}

}  // namespace fenra::federation::at_rest
