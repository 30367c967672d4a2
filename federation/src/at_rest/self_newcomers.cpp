/*
 * Brings newly named occurrences of an owner into the self audience's content keys. The owner's
 * active occurrences are split into existing holders and newcomers that may receive, and the rekey
 * works from those two lists. Its outcome then drives the membership change and one key-grant
 * emission for each changed blob and stream.
 */
#include "fenra/federation/at_rest/self_newcomers.hpp"

#include <set>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/membership_change.hpp"
#include "fenra/federation/at_rest/rekey.hpp"
#include "fenra/federation/audience/replication_grants.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::at_rest {

RekeyOutcome rekey_self_newcomers(const FederationDirectory& directory, const BlobStorage& store,
                                  std::string_view owner_key_id,
                                  const std::vector<std::string>& newcomers,
                                  const EmitKeyGrantSet& emit, const base::Instant& now) {
  const std::string owner(owner_key_id);
  // Used only for lookups, so duplicates collapse and a name that is not an active occurrence of
  // the owner has no effect.
  const std::set<std::string> named(newcomers.begin(), newcomers.end());
  const audience::ReplicationAudience self_audience{std::nullopt, owner};

  std::vector<std::string> holders;
  std::vector<RekeyRecipient> recipients;
  for (const records::IdentityOccurrence& o :
       directory_step([&] { return directory.active_identity_occurrences_for(owner); })) {
    if (!named.contains(o.occurrence_key_id)) {
      holders.push_back(o.occurrence_key_id);
      continue;
    }
    // A newcomer refused here ends up in neither list, so it is not mistaken for a holder.
    if (directory_step(
            [&] { return audience::occurrence_may_receive(self_audience, owner, directory, o); })) {
      recipients.push_back({o.occurrence_key_id, o.encryption_pubkeys});
    }
  }

  const RekeyOutcome outcome = rekey_for_newcomers(store, "self", holders, recipients);
  emit_membership_change(directory, "self", owner, outcome, now);
  for (const BlobHash& blob : outcome.changed_blobs) {
    emit(key_grants::key_grant_axis::Content{base::hex_encode(blob), "self", owner});
  }
  for (const ChangedStream& stream : outcome.changed_streams) {
    // Carries the stream's own group key id, where the content axis above carries the owner.
    emit(key_grants::key_grant_axis::Stream{stream.stream_id, stream.epoch, "self",
                                            stream.group_key_id});
  }
  return outcome;
}

}  // namespace fenra::federation::at_rest
